/*
 * Splits a diff fed in arbitrary pieces into per-file sections and decides, as each section
 * closes, how much of it to keep. feed() gathers the first bytes of each line until classify() can
 * tell what the line is, then hands every byte of the line to take(). take() counts the section's
 * size, keeps the header up to its bound and drops the body as soon as it cannot fit.
 * closeSection() builds one IngestFileDiff from what was kept and charges its frameCost to m_kept,
 * which only finish() resets.
 */
#include "assistant/ivra/IngestDiffReader.h"

#include "platform/CommandRunner.h"

#include <QLocale>

#include <algorithm>
#include <cstring>

namespace {

// Enough of a line's start to tell what it is ("GIT binary patch" is the longest).
constexpr qsizetype kHeadBytes = 16;

const QString kModified = QStringLiteral("modified");
const QString kAdded = QStringLiteral("added");
const QString kDeleted = QStringLiteral("deleted");

} // namespace

IngestDiffReader::IngestDiffReader(qsizetype fileBound, qsizetype totalBound, qsizetype headerBound)
    : m_fileBound(fileBound)
    , m_totalBound(totalBound)
    , m_headerBound(headerBound)
{
    // The fields start with the line marked classified as preamble; without this the first line
    // would be skipped unread and a leading "diff --git" section lost.
    startLine();
}

QString IngestDiffReader::notShownLine(qint64 size)
{
    // With precision 1 and IEC units, 1536 gives "(not shown: 1.5 KiB)".
    return QStringLiteral("(not shown: ") + QLocale::c().formattedDataSize(size, 1, QLocale::DataSizeIecFormat)
        + u')';
}

qsizetype IngestDiffReader::frameCost(QStringView text)
{
    qsizetype cost = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x20 && c < 0x80)
            cost += c == u'"' || c == u'\\' ? 2 : 1;
        else if (c < 0x20)
            cost += c == u'\b' || c == u'\f' || c == u'\n' || c == u'\r' || c == u'\t' ? 2 : 6;
        else if (c < 0x800)
            cost += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate())
            cost += 4, ++i;
        else
            cost += QChar::isSurrogate(c) ? 6 : 3;
    }
    return cost;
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
            // A piece that ends before the head is known keeps it in m_lineHead for the next feed.
            if (i == n && m_lineHead.size() < kHeadBytes) return;
            classify();
            continue;
        }
        const void* lineFeed = std::memchr(data + i, '\n', size_t(n - i));
        // Without a line feed the rest of the piece belongs to the current line, which stays
        // classified across feeds.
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
        // The previous section is closed before its state is reset here.
        closeSection();
        m_inSection = true;
        m_inHeader = true;
        m_size = 0;
        m_headerCut = false;
        m_bodyCut = false;
        m_firstLine.clear();
        m_firstLineDone = false;
        m_firstLineCut = false;
        m_endsWithLineFeed = false;
        m_status = kModified;
    } else if (m_inSection) {
        if (head.startsWith("new file"))
            m_status = kAdded;
        else if (head.startsWith("deleted file"))
            m_status = kDeleted;
        // The hunk or binary marker line is itself classified after this, so it counts as body.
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
    m_size += bytes.size();
    m_endsWithLineFeed = bytes.back() == '\n';
    if (m_lineKind == LineKind::Header) {
        // The path comes from the first line, whatever the header's bound.
        if (!m_firstLineDone) {
            // One byte over the larger bound leaves room for the line's own line feed.
            const qsizetype room = std::max(m_headerBound, kHeaderBound) + 1 - m_firstLine.size();
            m_firstLine.append(bytes.first(std::clamp<qsizetype>(room, 0, bytes.size())));
            m_firstLineDone = bytes.back() == '\n';
            // m_firstLineDone may still turn true later, when the line feed arrives, so the cut is
            // remembered here.
            if (bytes.size() > room) m_firstLineCut = true;
        }
        // The header's last line feed is not part of its text.
        const qsizetype room = m_headerBound + 1 - m_header.size();
        if (bytes.size() > room) m_headerCut = true;
        m_header.append(bytes.first(std::clamp<qsizetype>(room, 0, bytes.size())));
        return;
    }
    if (m_bodyCut) return;
    // A frame takes at least a byte for every byte read; the section's last
    // line feed is not part of its text.
    const qint64 limit = m_onlyHeaders || m_onlyListed || m_headerCut ? 0 : std::min<qint64>(m_fileBound, m_totalBound - m_kept);
    // m_size already includes these bytes; with fileBound 100 and plenty of total room, a 101-byte
    // section ending in a line feed gives 100, which still fits.
    if (m_size - 1 > limit) {
        m_bodyCut = true;
        // Once the body cannot fit it is released, so memory stays bounded however long the
        // section runs.
        m_body = QByteArray();
        return;
    }
    m_body.append(bytes);
}

void IngestDiffReader::closeSection()
{
    if (!m_inSection) return;
    m_inSection = false;
    // The size reported excludes the section's last line feed, matching the text that would be
    // shown.
    const qint64 size = m_size - (m_endsWithLineFeed ? 1 : 0);
    const QByteArray header = std::exchange(m_header, QByteArray());
    const QByteArray body = std::exchange(m_body, QByteArray());
    QByteArrayView firstLine(m_firstLine);
    if (firstLine.endsWith('\n')) firstLine.chop(1);
    const qsizetype b = firstLine.lastIndexOf(QByteArrayView(" b/"));
    // The path is whatever follows the last " b/"; a first line without one names the file by the
    // whole line.
    QString path = CommandRunner::decodeRepairing(b < 0 ? firstLine.toByteArray() : firstLine.sliced(b + 3).toByteArray());
    // A header that names no path ("... b/") makes no file, as in the plain
    // split; one whose first line was cut is named by what was kept of it.
    if (path.isEmpty() && m_firstLineCut) path = CommandRunner::decodeRepairing(firstLine.toByteArray());
    m_firstLine.clear();
    if (path.isEmpty()) return;

    QByteArrayView headerText(header);
    if (headerText.endsWith('\n')) headerText.chop(1);
    const bool headerFits = !m_headerCut && headerText.size() <= m_headerBound;
    const auto keep = [this](const QString& text) {
        const qsizetype cost = frameCost(text);
        if (m_kept + cost > m_totalBound) return false;
        m_kept += cost;
        return true;
    };
    QString text;
    bool kept = false;
    // The fallbacks go from the whole section, to its header plus the size line, to the size line
    // alone.
    if (headerFits && !m_onlyListed) {
        if (!m_onlyHeaders && size <= m_fileBound) {
            if (!m_bodyCut) {
                QByteArray whole = header + body;
                if (m_endsWithLineFeed) whole.chop(1);
                text = CommandRunner::decodeRepairing(whole);
                kept = keep(text);
            }
            // Later files are not shown whole while an earlier one that fits its own bound is not.
            if (!kept) m_onlyHeaders = true;
        }
        if (!kept) {
            text = CommandRunner::decodeRepairing(headerText.toByteArray()) + u'\n' + notShownLine(size);
            kept = keep(text);
            if (!kept) m_onlyListed = true;
        }
    }
    // The size line on its own is not charged to m_kept, so every file is listed however full the
    // total is.
    if (!kept) text = notShownLine(size);
    m_files.append(IngestFileDiff{path, m_status, text});
}

QList<IngestFileDiff> IngestDiffReader::finish()
{
    // The line feed that ends git's output ends no line of the last file.
    if (!m_classified && !m_lineHead.isEmpty()) classify();
    closeSection();
    startLine();
    m_lineKind = LineKind::Preamble;
    // Clearing the totals and flags lets the same reader split a further diff.
    m_kept = 0;
    m_onlyHeaders = false;
    m_onlyListed = false;
    return std::exchange(m_files, {});
}
