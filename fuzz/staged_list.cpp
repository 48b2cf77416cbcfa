// The staged list of an ingest ("git diff --cached --raw -z"), read as it
// arrives for the paths a proposal leaves out, and those paths as the
// summary shows them. Input: a seed byte (the cut points), then the list.

#include "FuzzSupport.h"

#include "assistant/ivra/IngestLeaveOut.h"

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
    // nothing or as a slash, and reads back as its bytes; a name shown other
    // than as itself is left out.
    for (const QByteArray& path : input.split('\0')) {
        const QString shown = IngestLeaveOut::escaped(path);
        const QList<uint> characters = shown.toUcs4();
        FUZZ_CHECK(std::none_of(characters.cbegin(), characters.cend(),
                                [](uint c) {
                                    switch (c) {
                                    case 0x115F: case 0x1160: case 0x3164: case 0xFFA0: // Hangul fillers
                                    case 0x2800: // braille blank
                                    case 0x034F: // combining grapheme joiner
                                    case 0x2044: case 0x2215: case 0x29F8: // slashes
                                        return true;
                                    }
                                    const QChar::Category category = QChar::category(char32_t(c));
                                    return category == QChar::Other_Control || category == QChar::Other_Format
                                        || category == QChar::Other_NotAssigned || category == QChar::Separator_Line
                                        || category == QChar::Separator_Paragraph;
                                }),
                   "a shown name holds a character that draws as something else");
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
    return 0;
}
