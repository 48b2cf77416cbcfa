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

// Characters that draw as nothing, as something else, as a line break or
// as a slash, or turn what follows around: controls, format characters
// (bidi marks and overrides, zero-width ones, the soft hyphen, tags), the
// line and paragraph separators, code points not assigned yet (a later font
// may draw them as anything), the Hangul fillers and the braille blank
// (letters and a symbol that draw as nothing), the combining grapheme joiner
// (a mark that draws as nothing) and the slashes that are not "/".
bool drawsAsSomethingElse(char32_t c)
{
    switch (c) {
    case U'\u115F': // Hangul choseong filler
    case U'\u1160': // Hangul jungseong filler
    case U'\u3164': // Hangul filler
    case U'\uFFA0': // halfwidth Hangul filler
    case U'\u2800': // braille pattern blank
    case U'\u034F': // combining grapheme joiner
    case U'\u2044': // fraction slash
    case U'\u2215': // division slash
    case U'\u29F8': // big solidus
        return true;
    default:
        break;
    }
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// The length of the UTF-8 sequence that starts with c, 0 for a byte that
// starts none.
qsizetype sequenceLength(unsigned char c)
{
    return c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
}

// The character of the valid UTF-8 sequence `bytes`.
char32_t decoded(QByteArrayView bytes)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    char32_t c = bytes.size() == 2 ? lead & 0x1f : bytes.size() == 3 ? lead & 0x0f : lead & 0x07;
    for (qsizetype i = 1; i < bytes.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3f);
    return c;
}

// A name shown as it stands draws as itself.
bool drawnAsItself(QByteArrayView path)
{
    if (!path.isValidUtf8()) return false;
    for (qsizetype i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x80) {
            if (needsQuoting(char(c))) return false;
            ++i;
            continue;
        }
        const qsizetype length = sequenceLength(c);
        if (drawsAsSomethingElse(decoded(path.sliced(i, length)))) return false;
        i += length;
    }
    return true;
}

// Names git quotes even with core.quotePath=false, names that would not draw
// as themselves, and those the header's path (the text after its last
// " b/") would misread.
bool misnamed(QByteArrayView path)
{
    return path.size() > kMaxPathBytes || path.contains(QByteArrayView(" b/")) || !drawnAsItself(path);
}

} // namespace

namespace IngestLeaveOut {

bool isLeftOut(QByteArrayView newMode, QByteArrayView path)
{
    return newMode == "160000" || newMode == "120000" || instructsOrSetsUp(path) || misnamed(path);
}

void StagedReader::feed(QByteArrayView piece)
{
    m_fields.feed(piece, [this](const QByteArray& f) { field(f); });
}

void StagedReader::field(const QByteArray& field)
{
    // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
    if (m_atPath) {
        if (isLeftOut(m_newMode, field)) m_found.append(field);
    } else {
        const QList<QByteArray> meta = field.split(' ');
        m_newMode = meta.value(1);
    }
    m_atPath = !m_atPath;
}

QList<QByteArray> StagedReader::finish()
{
    m_fields.clear();
    m_newMode.clear();
    m_atPath = false;
    return std::exchange(m_found, {});
}

QString escaped(QByteArrayView path)
{
    if (drawnAsItself(path)) return QString::fromUtf8(path);
    QString out(u'"');
    for (qsizetype i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c >= 0x80) {
            const qsizetype length = sequenceLength(c);
            if (length > 0 && i + length <= path.size() && path.sliced(i, length).isValidUtf8()
                && !drawsAsSomethingElse(decoded(path.sliced(i, length)))) {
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

QString shortened(const QString& shown)
{
    // A name can be long: a message shows its start.
    constexpr qsizetype kept = 1024;
    if (shown.size() <= kept) return shown;
    // Never half of a pair of surrogates.
    const qsizetype cut = shown[kept - 1].isHighSurrogate() ? kept - 1 : kept;
    return shown.first(cut) + u'…';
}

QString withNote(const QString& summary, const QStringList& paths)
{
    if (paths.isEmpty()) return summary;
    constexpr qsizetype named = 10;
    QStringList first = paths.mid(0, named);
    for (QString& path : first) path = shortened(path);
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
