// The staged list of an ingest ("git diff --cached --raw -z"), read as it
// arrives for the paths a proposal leaves out, and those paths as the
// summary shows them. Input: a seed byte (the cut points), then the list.

#include "FuzzSupport.h"

#include "assistant/ivra/IngestLeaveOut.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The plain way: every field ends with a NUL; metadata and path alternate.
QList<QByteArray> reference(const QByteArray& input)
{
    QList<QByteArray> fields = input.split('\0');
    fields.removeLast(); // unterminated
    QList<QByteArray> out;
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2)
        if (IngestLeaveOut::isLeftOut(fields[i].split(' ').value(1), fields[i + 1])) out << fields[i + 1];
    return out;
}

std::u16string skeleton(std::u16string_view text)
{
    static USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uspoof_open(&status);
    }();
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = uspoof_getSkeleton(checker, 0, text.data(), int32_t(text.size()), nullptr, 0, &status);
    std::u16string out(size_t(size), u'\0');
    status = U_ZERO_ERROR;
    uspoof_getSkeleton(checker, 0, text.data(), int32_t(text.size()), out.data(), size, &status);
    FUZZ_CHECK(U_SUCCESS(status), "no skeleton");
    return out;
}

// Which code units of `text` lie in a grapheme cluster that is a
// recommended emoji.
std::vector<bool> inEmoji(std::u16string_view text)
{
    std::vector<bool> out(text.size());
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* clusters = ubrk_open(UBRK_CHARACTER, "", text.data(), int32_t(text.size()), &status);
    FUZZ_CHECK(U_SUCCESS(status), "no grapheme clusters");
    for (int32_t start = ubrk_first(clusters), end = ubrk_next(clusters); end != UBRK_DONE;
         start = end, end = ubrk_next(clusters))
        if (u_stringHasBinaryProperty(text.data() + start, end - start, UCHAR_RGI_EMOJI))
            std::fill(out.begin() + start, out.begin() + end, true);
    ubrk_close(clusters);
    return out;
}

// A joiner where UTS #46 allows it: after a virama; a non-joiner also in
// (L|D) T* ZWNJ T* (R|D).
bool joinerAllowed(const std::u32string& text, size_t i)
{
    if (i > 0 && u_getCombiningClass(UChar32(text[i - 1])) == 9) return true;
    if (text[i] != U'\u200C') return false;
    const auto type = [&](size_t k) { return u_getIntPropertyValue(UChar32(text[k]), UCHAR_JOINING_TYPE); };
    size_t b = i;
    while (b > 0 && type(b - 1) == U_JT_TRANSPARENT) --b;
    size_t a = i + 1;
    while (a < text.size() && type(a) == U_JT_TRANSPARENT) ++a;
    return b > 0 && (type(b - 1) == U_JT_LEFT_JOINING || type(b - 1) == U_JT_DUAL_JOINING) && a < text.size()
        && (type(a) == U_JT_RIGHT_JOINING || type(a) == U_JT_DUAL_JOINING);
}

// Why text shown for a name would not draw as itself, or nullptr. Joiners'
// neighbours are looked at only in a name shown as itself: in an escaped one
// a neighbour may be escaped.
const char* drawsOtherwise(const QString& shown, bool asItself)
{
    const std::u16string_view text(reinterpret_cast<const char16_t*>(shown.utf16()), size_t(shown.size()));
    const std::vector<bool> emoji = inEmoji(text);
    std::u32string characters;
    std::vector<int32_t> at;
    for (int32_t i = 0; i < int32_t(text.size());) {
        at.push_back(i);
        UChar32 c;
        U16_NEXT(text.data(), i, int32_t(text.size()), c);
        characters += char32_t(c);
    }
    for (size_t k = 0; k < characters.size(); ++k) {
        const UChar32 c = UChar32(characters[k]);
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR
            || c == 0x2800)
            return "a control, unassigned code point, separator or the braille blank";
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            if (emoji[size_t(at[k])]) continue;
            if (c != 0x200C && c != 0x200D) return "a default-ignorable character outside an emoji";
            if (asItself && !joinerAllowed(characters, k)) return "a joiner out of its context";
        } else if (type == U_FORMAT_CHAR) {
            return "a format character";
        }
        const char16_t one[2] = {char16_t(U16_LEAD(c)), char16_t(U16_TRAIL(c))};
        if (c != '/' && !u_isalnum(c)
            && skeleton(c > 0xFFFF ? std::u16string_view(one, 2) : std::u16string_view(text.substr(size_t(at[k]), 1)))
                == u"/")
            return "a character that reads as a slash";
    }
    // Escapes add letters and digits to a part, never dots.
    const QString path = shown.startsWith(u'"') ? shown.mid(1, shown.size() - 2) : shown;
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == u"." || part == u"..")
            continue;
        const QList<uint> letters = part.toUcs4();
        if (std::any_of(letters.cbegin(), letters.cend(), [](uint c) { return u_isalnum(UChar32(c)); })) continue;
        const std::u16string s = skeleton({reinterpret_cast<const char16_t*>(part.utf16()), size_t(part.size())});
        if (s == u"." || s == u"..") return "a part that reads as . or ..";
    }
    return nullptr;
}

// Reads an escaped name back into its bytes.
QByteArray unescape(const QString& shown)
{
    if (!shown.startsWith(u'"')) return shown.toUtf8();
    const QByteArray in = shown.mid(1, shown.size() - 2).toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        const char c = in[++i];
        switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': case '\\': out += c; break;
        default:
            out += char(in.mid(i, 3).toInt(nullptr, 8));
            i += 2;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);

    IngestLeaveOut::StagedReader reader;
    reader.feed(input);
    const QList<QByteArray> whole = reader.finish();
    FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { reader.feed(piece); });
    FUZZ_CHECK(reader.finish() == whole, "split feed differs from whole feed");
    FUZZ_CHECK(whole == reference(input), "the paths differ from the list split at NULs");

    // A shown name holds no character that draws as something else, as
    // nothing or as a slash, nor a part that reads as "." or "..", and reads
    // back as its bytes; a name shown other than as itself is left out.
    for (const QByteArray& path : input.split('\0')) {
        const QString shown = IngestLeaveOut::escaped(path);
        const bool asItself = !shown.startsWith(u'"');
        const char* why = drawsOtherwise(shown, asItself);
        if (why != nullptr) {
            std::fprintf(stderr, "shown: %s\n", qPrintable(shown));
            FUZZ_CHECK(false, why);
        }
        FUZZ_CHECK(shown == QString::fromUtf8(path) || IngestLeaveOut::isLeftOut("100644", path),
                   "a name shown escaped is proposed");
        FUZZ_CHECK(unescape(shown) == path, "a shown name does not read back");
        FUZZ_CHECK(IngestLeaveOut::shortened(shown.repeated(1 + 1024 / std::max<qsizetype>(shown.size(), 1))).isValidUtf16(),
                   "a shortened name holds half of a surrogate pair");
    }

    FuzzSupport::checkLinearCost(input, [&](const QByteArray& b) {
        IngestLeaveOut::StagedReader r;
        r.feed(b);
        r.finish();
    }, "StagedReader", 16);
    // A name's cost grows with its length alone, also past the length that
    // leaves it out unread.
    FuzzSupport::checkLinearCost(input, [&](const QByteArray& b) { (void)IngestLeaveOut::escaped(b); }, "escaped", 16);
    return 0;
}
