#include "assistant/ivra/IngestLeaveOut.h"

#include "assistant/ivra/IngestDiffReader.h"

#include <QUtf8StringView>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// One character of a path: a UTF-8 sequence, or a byte that starts none.
struct Character {
    char32_t c;     // U+FFFD for a byte that is not UTF-8
    qsizetype at;   // its first byte
    qsizetype size; // its bytes
    bool valid;
};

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

// Made once, as making one reads the confusables data; reading skeletons
// from it is safe from any thread.
const USpoofChecker* spoofChecker()
{
    static const std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        if (U_FAILURE(status)) {
            uspoof_close(made);
            made = nullptr;
        }
        return std::unique_ptr<USpoofChecker, decltype(&uspoof_close)>(made, &uspoof_close);
    }();
    return checker.get();
}

// Whether the confusable skeleton of `text` is one of `wanted` (each at
// most two characters long). Where ICU cannot tell, it counts as one: the
// name is then not shown as itself.
bool skeletonIsOneOf(std::u16string_view text, std::initializer_list<std::u16string_view> wanted)
{
    const USpoofChecker* checker = spoofChecker();
    if (checker == nullptr) return true;
    char16_t out[2];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = uspoof_getSkeleton(checker, 0, text.data(), int32_t(text.size()), out, 2, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) return false;
    if (U_FAILURE(status)) return true;
    return std::ranges::find(wanted, std::u16string_view(out, size_t(size))) != wanted.end();
}

enum class Drawn { AsItself, Otherwise, IfJoinedOrEmoji };

// How a character draws on its own. Otherwise: controls, code points not
// assigned yet (a later font may draw them as anything), line and paragraph
// separators, format characters that are not default-ignorable, the braille
// blank (a symbol that draws as nothing, which no property of Unicode's
// says), and what is not a letter or digit yet reads as a slash. A
// default-ignorable character draws as nothing, except a joiner where a
// script's spelling needs it or inside an emoji.
Drawn drawnAlone(char32_t c)
{
    if (c < 0x80 && needsQuoting(char(c))) return Drawn::Otherwise;
    if (c == U'/') return Drawn::AsItself;
    if (c == U'\u2800') return Drawn::Otherwise;
    const auto type = u_charType(UChar32(c));
    if (type == U_CONTROL_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
        return Drawn::Otherwise;
    if (u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return Drawn::IfJoinedOrEmoji;
    if (type == U_FORMAT_CHAR) return Drawn::Otherwise;
    // Letters and digits of any script are themselves, whatever they look like.
    if (u_isalnum(UChar32(c))) return Drawn::AsItself;
    char16_t one[2];
    int32_t size = 0;
    U16_APPEND_UNSAFE(one, size, UChar32(c));
    return skeletonIsOneOf({one, size_t(size)}, {u"/"}) ? Drawn::Otherwise : Drawn::AsItself;
}

// A zero-width joiner or non-joiner where UTS #46 lets a name hold it: after
// a virama, and a non-joiner also between letters that join on that side
// (Persian spelling).
bool joinerInContext(const std::vector<Character>& chars, size_t i)
{
    if (i > 0 && u_getCombiningClass(UChar32(chars[i - 1].c)) == 9) return true;
    if (chars[i].c != U'\u200C') return false;
    const auto joining = [&](size_t k) { return u_getIntPropertyValue(UChar32(chars[k].c), UCHAR_JOINING_TYPE); };
    // (L|D) T* ZWNJ T* (R|D). A run of transparent characters is passed over
    // at most from the non-joiner on either side of it.
    size_t before = i;
    while (before > 0 && joining(before - 1) == U_JT_TRANSPARENT) --before;
    if (before == 0 || (joining(before - 1) != U_JT_LEFT_JOINING && joining(before - 1) != U_JT_DUAL_JOINING))
        return false;
    size_t after = i + 1;
    while (after < chars.size() && joining(after) == U_JT_TRANSPARENT) ++after;
    return after < chars.size() && (joining(after) == U_JT_RIGHT_JOINING || joining(after) == U_JT_DUAL_JOINING);
}

// A path read character by character, with those that do not draw as
// themselves in their place marked.
struct Reading {
    std::vector<Character> chars;
    std::vector<bool> otherwise;
    bool asItself = true;
};

// Marks the characters waiting at `waiting` (in order) that lie outside a
// grapheme cluster that is a recommended emoji.
void markOutsideEmoji(Reading& r, const std::u16string& text, const std::vector<int32_t>& offsets,
                      const std::vector<size_t>& waiting)
{
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> clusters(
        ubrk_open(UBRK_CHARACTER, "", text.data(), int32_t(text.size()), &status), &ubrk_close);
    int32_t start = 0;
    int32_t end = U_SUCCESS(status) ? ubrk_first(clusters.get()) : UBRK_DONE;
    bool emoji = false;
    for (const size_t i : waiting) {
        const int32_t at = offsets[i];
        if (end != UBRK_DONE && end <= at) {
            while (end != UBRK_DONE && end <= at) {
                start = end;
                end = ubrk_next(clusters.get());
            }
            emoji = end != UBRK_DONE && u_stringHasBinaryProperty(text.data() + start, end - start, UCHAR_RGI_EMOJI);
        }
        if (!emoji) r.otherwise[i] = true;
    }
}

// A part of a path that holds no letter or digit and is not "." or ".." yet
// reads as one of them.
bool readsAsDots(QByteArrayView part, std::u16string_view text, const std::vector<Character>& chars, size_t from,
                 size_t to)
{
    if (part.isEmpty() || part == "." || part == "..") return false;
    for (size_t i = from; i < to; ++i)
        if (u_isalnum(UChar32(chars[i].c))) return false;
    return skeletonIsOneOf(text, {u".", u".."});
}

Reading read(QByteArrayView path)
{
    Reading r;
    std::u16string text;
    std::vector<int32_t> offsets; // of each character in `text`
    for (qsizetype i = 0; i < path.size();) {
        const auto lead = static_cast<unsigned char>(path[i]);
        qsizetype length = lead < 0x80 ? 1 : sequenceLength(lead);
        const bool valid = length > 0 && i + length <= path.size() && path.sliced(i, length).isValidUtf8();
        if (!valid) length = 1;
        const char32_t c = !valid ? U'\uFFFD' : length == 1 ? char32_t(lead) : decoded(path.sliced(i, length));
        offsets.push_back(int32_t(text.size()));
        if (c > 0xFFFF) {
            text += char16_t(U16_LEAD(c));
            text += char16_t(U16_TRAIL(c));
        } else {
            text += char16_t(c);
        }
        r.chars.push_back({c, i, length, valid});
        i += length;
    }
    offsets.push_back(int32_t(text.size()));
    r.otherwise.assign(r.chars.size(), false);

    std::vector<size_t> waiting; // default-ignorable, outside a joiner's context
    for (size_t i = 0; i < r.chars.size(); ++i) {
        if (!r.chars[i].valid) {
            r.otherwise[i] = true;
            continue;
        }
        switch (drawnAlone(r.chars[i].c)) {
        case Drawn::AsItself: break;
        case Drawn::Otherwise: r.otherwise[i] = true; break;
        case Drawn::IfJoinedOrEmoji:
            if (!((r.chars[i].c == U'\u200C' || r.chars[i].c == U'\u200D') && joinerInContext(r.chars, i)))
                waiting.push_back(i);
            break;
        }
    }
    if (!waiting.empty()) markOutsideEmoji(r, text, offsets, waiting);

    for (size_t from = 0; from <= r.chars.size();) {
        size_t to = from;
        while (to < r.chars.size() && r.chars[to].c != U'/') ++to;
        const qsizetype begin = from < r.chars.size() ? r.chars[from].at : path.size();
        const qsizetype stop = to < r.chars.size() ? r.chars[to].at : path.size();
        if (readsAsDots(path.sliced(begin, stop - begin),
                        std::u16string_view(text).substr(size_t(offsets[from]), size_t(offsets[to] - offsets[from])),
                        r.chars, from, to))
            std::fill(r.otherwise.begin() + qsizetype(from), r.otherwise.begin() + qsizetype(to), true);
        from = to + 1;
    }
    r.asItself = std::ranges::none_of(r.otherwise, [](bool b) { return b; });
    return r;
}

// A name shown as it stands draws as itself.
bool drawnAsItself(QByteArrayView path)
{
    return read(path).asItself;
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
    const Reading r = read(path);
    if (r.asItself) return QString::fromUtf8(path);
    QString out(u'"');
    for (size_t k = 0; k < r.chars.size(); ++k) {
        const Character& ch = r.chars[k];
        if (ch.c >= 0x80 && !r.otherwise[k]) {
            out += QString::fromUtf8(path.sliced(ch.at, ch.size));
            continue;
        }
        for (const char byte : path.sliced(ch.at, ch.size)) {
            const auto c = static_cast<unsigned char>(byte);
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
        }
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
