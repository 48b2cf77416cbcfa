/*
 * Splits git diff output, fed in arbitrary pieces, into one IngestFileDiff per file with bounded
 * text. feed gathers the first bytes of each line into m_lineHead. classify then decides from them
 * whether the line is preamble, header or body, opening a new section on "diff --git ", and take
 * stores the line's bytes. closeSection builds the entry from the kept header and body, or puts a
 * "not shown" line in place of the body when a bound was passed. m_keptWhole and m_overTotal carry
 * the total bound across sections until finish resets them.
 */
#include "assistant/IngestDiffReader.h"

#include "platform/CommandRunner.h"

#include <QLocale>

#include <algorithm>
#include <cstring>

namespace {

// Enough of a line's start to tell what it is ("GIT binary patch" is the longest).
constexpr qsizetype kHeadBytes = 16;
// Header lines are kept whole up to this much, whatever the file bound: git's
// paths (at most a few kilobytes, quoted) fit.
constexpr qsizetype kHeaderBytes = qsizetype(64) << 10;

const QString kModified = QStringLiteral("modified");
const QString kAdded = QStringLiteral("added");
const QString kDeleted = QStringLiteral("deleted");

} // namespace

// The header bound never drops below 64 KiB, so a small file bound still keeps whole headers and
// the paths in them.
IngestDiffReader::IngestDiffReader(qsizetype fileBound, qsizetype totalBound)
    : m_fileBound(fileBound)
    , m_totalBound(totalBound)
    , m_headerBound(std::max(fileBound, kHeaderBytes))
{
    startLine();
}

// C locale, IEC units and one decimal: 1536 gives "(not shown: 1.5 KiB)".
QString IngestDiffReader::notShownLine(qint64 size)
{
    return QStringLiteral("(not shown: ") + QLocale::c().formattedDataSize(size, 1, QLocale::DataSizeIecFormat)
        + u')';
}

void IngestDiffReader::startLine()
{
    m_classified = false;
    m_lineHead.clear();
}

void IngestDiffReader::feed(QByteArrayView piece)
{
    const char* data = piece.data();
    const qsizetype n = piece.size();
    qsizetype i = 0;
    while (i < n) {
        if (!m_classified) {
            while (i < n && m_lineHead.size() < kHeadBytes && data[i] != '\n') m_lineHead.append(data[i++]);
            // A line shorter than the head size that has not ended yet waits for the next piece
            // before it is classified.
            if (i == n && m_lineHead.size() < kHeadBytes) return;
            classify();
            continue;
        }
        // Once the line is classified, the rest of it in this piece, up to and including its line
        // feed, goes to take in one call.
        const void* lineFeed = std::memchr(data + i, '\n', size_t(n - i));
        const qsizetype end = lineFeed ? static_cast<const char*>(lineFeed) - data + 1 : n;
        take(QByteArrayView(data + i, end - i));
        i = end;
        if (lineFeed) startLine();
    }
}

void IngestDiffReader::classify()
{
    const QByteArrayView head(m_lineHead);
    if (head.startsWith("diff --git ")) {
        closeSection();
        m_inSection = true;
        m_inHeader = true;
        m_size = 0;
        m_truncated = false;
        m_endsWithLineFeed = false;
        m_status = kModified;
    } else if (m_inSection) {
        if (head.startsWith("new file"))
            m_status = kAdded;
        else if (head.startsWith("deleted file"))
            m_status = kDeleted;
        // The line that ends the header is itself a body line.
        if (m_inHeader
            && (head.startsWith("@@") || head.startsWith("Binary files ") || head.startsWith("GIT binary patch")))
            m_inHeader = false;
    }
    m_lineKind = !m_inSection ? LineKind::Preamble : m_inHeader ? LineKind::Header : LineKind::Body;
    m_classified = true;
    take(head);
}

void IngestDiffReader::take(QByteArrayView bytes)
{
    if (m_lineKind == LineKind::Preamble || bytes.isEmpty()) return;
    // The size counts header and body bytes alike, so both bounds apply to the whole section.
    m_size += bytes.size();
    m_endsWithLineFeed = bytes.back() == '\n';
    if (m_lineKind == LineKind::Header) {
        const qsizetype room = m_headerBound - m_header.size();
        if (bytes.size() > room) m_truncated = true;
        m_header.append(bytes.first(std::clamp<qsizetype>(room, 0, bytes.size())));
        return;
    }
    if (m_truncated) return;
    // The section's last line feed is not part of its text.
    const qint64 limit = m_overTotal ? 0 : std::min<qint64>(m_fileBound, m_totalBound - m_keptWhole);
    // Example: with a file bound of 100, a 101-byte section whose last byte is its line feed still
    // fits. A body that passes the limit is freed at once, and nothing more of it is kept.
    if (m_size - 1 > limit) {
        m_truncated = true;
        m_body = QByteArray();
        return;
    }
    m_body.append(bytes);
}

void IngestDiffReader::closeSection()
{
    if (!m_inSection) return;
    m_inSection = false;
    const qint64 size = m_size - (m_endsWithLineFeed ? 1 : 0);
    const bool fitsFile = size <= m_fileBound;
    const bool fitsTotal = !m_overTotal && m_keptWhole + size <= m_totalBound;
    QByteArray text = std::exchange(m_header, QByteArray());
    const qsizetype firstLineEnd = text.indexOf('\n');
    const QByteArrayView firstLine = QByteArrayView(text).first(firstLineEnd < 0 ? text.size() : firstLineEnd);
    // The path is what follows the last " b/" of the "diff --git" line; without one the whole line
    // is used.
    const qsizetype b = firstLine.lastIndexOf(QByteArrayView(" b/"));
    const QString path = CommandRunner::decodeRepairing(b < 0 ? firstLine.toByteArray() : firstLine.sliced(b + 3).toByteArray());
    // A header that names no path ("... b/") makes no file, as in the plain split.
    if (path.isEmpty()) {
        m_body = QByteArray();
        return;
    }
    if (!m_truncated && fitsFile && fitsTotal) {
        text += m_body;
        if (m_endsWithLineFeed) text.chop(1);
        m_keptWhole += size;
    } else {
        // A file that fit its own bound but not the total sets m_overTotal, so every later file is
        // not shown either. Example: with a file bound of 100 and a total of 150, sections of 80,
        // 90 and 10 bytes give the first whole and the other two as header plus a not-shown line.
        if (fitsFile) m_overTotal = true;
        if (text.endsWith('\n')) text.chop(1);
        text += '\n' + notShownLine(size).toUtf8();
    }
    m_body = QByteArray();
    m_files.append(IngestFileDiff{path, m_status, CommandRunner::decodeRepairing(text)});
}

QList<IngestFileDiff> IngestDiffReader::finish()
{
    // The line feed that ends git's output ends no line of the last file.
    if (!m_classified && !m_lineHead.isEmpty()) classify();
    closeSection();
    startLine();
    m_lineKind = LineKind::Preamble;
    // Totals start over so that the reader can take another diff.
    m_keptWhole = 0;
    m_overTotal = false;
    return std::exchange(m_files, {});
}
