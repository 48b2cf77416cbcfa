#include "assistant/ivra/IngestLeaveOut.h"

#include "assistant/ivra/IngestDiffReader.h"

#include <QUtf8StringView>

#include <algorithm>

namespace {

// "diff --git a/<path> b/<path>" stays within the header's bound.
constexpr qsizetype kMaxPathBytes = (IngestDiffReader::kHeaderBound - 16) / 2;

bool sameLetters(QByteArrayView a, const char* b)
{
    return QLatin1StringView(a).compare(QLatin1StringView(b), Qt::CaseInsensitive) == 0;
}

// Hidden files and folders, and the program's instruction files. At any
// depth, since a session may start in a subfolder, and in any case, since
// the vault may be checked out where case does not count.
bool instructsOrSetsUp(QByteArrayView path)
{
    QByteArrayView last;
    for (qsizetype from = 0; from <= path.size();) {
        qsizetype slash = path.indexOf('/', from);
        if (slash < 0) slash = path.size();
        last = path.sliced(from, slash - from);
        if (last.startsWith('.')) return true;
        from = slash + 1;
    }
    return sameLetters(last, "CLAUDE.md") || sameLetters(last, "CLAUDE.local.md") || sameLetters(last, "AGENTS.md");
}

bool needsQuoting(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '"' || c == '\\';
}

// Names git quotes even with core.quotePath=false, and those the header's
// path (the text after its last " b/") would misread.
bool misnamed(QByteArrayView path)
{
    if (path.size() > kMaxPathBytes || path.contains(QByteArrayView(" b/")) || !path.isValidUtf8()) return true;
    for (const char c : path)
        if (needsQuoting(c)) return true;
    return false;
}

} // namespace

namespace IngestLeaveOut {

bool isLeftOut(QByteArrayView newMode, QByteArrayView path)
{
    return newMode == "160000" || newMode == "120000" || instructsOrSetsUp(path) || misnamed(path);
}

void StagedReader::feed(QByteArrayView piece)
{
    for (qsizetype at = 0; at < piece.size();) {
        const qsizetype nul = piece.indexOf('\0', at);
        if (nul < 0) {
            m_field.append(piece.sliced(at));
            return;
        }
        m_field.append(piece.sliced(at, nul - at));
        field();
        at = nul + 1;
    }
}

void StagedReader::field()
{
    // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
    if (m_atPath) {
        if (isLeftOut(m_newMode, m_field)) m_found.append(m_field);
    } else {
        const QList<QByteArray> meta = m_field.split(' ');
        m_newMode = meta.value(1);
    }
    m_atPath = !m_atPath;
    m_field.clear();
}

QList<QByteArray> StagedReader::finish()
{
    m_field.clear();
    m_newMode.clear();
    m_atPath = false;
    return std::exchange(m_found, {});
}

QString escaped(QByteArrayView path)
{
    if (path.isValidUtf8() && std::none_of(path.begin(), path.end(), needsQuoting)) return QString::fromUtf8(path);
    QString out(u'"');
    for (qsizetype i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c >= 0x80) {
            const qsizetype length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
            if (length > 0 && i + length <= path.size() && path.sliced(i, length).isValidUtf8()) {
                out += QString::fromUtf8(path.sliced(i, length));
                i += length;
                continue;
            }
        }
        switch (c) {
        case '\a': out += u"\\a"; break;
        case '\b': out += u"\\b"; break;
        case '\t': out += u"\\t"; break;
        case '\n': out += u"\\n"; break;
        case '\v': out += u"\\v"; break;
        case '\f': out += u"\\f"; break;
        case '\r': out += u"\\r"; break;
        case '"': out += u"\\\""; break;
        case '\\': out += u"\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7f)
                out += QStringLiteral("\\%1").arg(uint(c), 3, 8, QLatin1Char('0'));
            else
                out += QLatin1Char(char(c));
        }
        ++i;
    }
    return out + u'"';
}

QString withNote(const QString& summary, const QStringList& paths)
{
    if (paths.isEmpty()) return summary;
    constexpr qsizetype named = 10;
    // A name can be long: the note shows the start of each.
    constexpr qsizetype shown = 1024;
    QStringList first = paths.mid(0, named);
    for (QString& path : first)
        if (path.size() > shown) path = path.first(shown) + u'…';
    QString list = first.join(QStringLiteral(", "));
    if (paths.size() > named) list += QStringLiteral(" and %1 more").arg(paths.size() - named);
    QString out = summary;
    // The note starts a sentence of its own.
    if (!out.isEmpty()) out += out.endsWith(u'.') || out.endsWith(u'!') || out.endsWith(u'?') ? u" " : u". ";
    return out + QStringLiteral("Left out: ") + list
        + QStringLiteral(" (links, nested repositories, hidden files and files that instruct or set up later runs are "
                         "never proposed).");
}

} // namespace IngestLeaveOut
