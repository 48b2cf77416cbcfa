// Outgoing header values and body lines: a value written as encoded words
// reads back as it was, each word within 75 characters and holding whole
// UTF-8 characters, the lines ASCII and folded; a body line in
// quoted-printable reads back as its bytes. Both in time linear in the input.

#include "FuzzSupport.h"

#include "assistant/mail/MailEncoding.h"
#include "platform/StreamingProcess.h"

namespace {

// Writes the value as a Subject header, checks the form of every folded line and of every encoded
// word, then checks that decodeHeaderValue gives back the exact value.
void checkHeader(const QString& value)
{
    const QString line = MailEncoding::headerLine(QLatin1StringView("Subject"), value);
    FUZZ_CHECK(line.startsWith(QStringLiteral("Subject: ")), "the header's name");
    // Nine is the length of "Subject: ", so folded is everything headerLine wrote after the name.
    const QString folded = line.mid(9);
    // If the text differs from the value, headerLine encoded it. Encoded lines are held to
    // foldedLineLength; a value written unchanged is held to maxLineBytes.
    const bool encoded = folded != value;
    for (const QChar c : line) FUZZ_CHECK(c.unicode() < 0x80, "a header that is not ASCII");
    const QStringList lines = line.split(QStringLiteral("\r\n"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(!lines[i].contains(u'\r') && !lines[i].contains(u'\n'), "a line break outside a fold");
        FUZZ_CHECK(i == 0 || lines[i].startsWith(u' '), "a fold without its blank");
        FUZZ_CHECK(lines[i].size() <= (encoded ? MailEncoding::foldedLineLength : MailEncoding::maxLineBytes),
                   "a header line too long");
    }
    if (encoded) {
        // The check requires each fold ("\r\n ") to fall between whole encoded words, so splitting
        // on it must leave nothing but words.
        for (QString word : folded.split(QStringLiteral("\r\n "))) {
            FUZZ_CHECK(word.size() <= MailEncoding::maxEncodedWord, "an encoded word over 75 characters");
            FUZZ_CHECK(word.startsWith(QStringLiteral("=?UTF-8?B?")) && word.endsWith(QStringLiteral("?=")),
                       "not an encoded word");
            // The Base64 payload lies between the 10-character "=?UTF-8?B?" and the 2-character
            // "?=", hence mid(10, size - 12). A 20-character word has 8 payload characters.
            const auto bytes = QByteArray::fromBase64Encoding(word.mid(10, word.size() - 12).toLatin1(),
                                                              QByteArray::AbortOnBase64DecodingErrors);
            FUZZ_CHECK(bool(bytes), "a word that is not Base64");
            QString text;
            // If decodeStrict refuses the bytes, the word's bytes end partway through a UTF-8
            // character.
            FUZZ_CHECK(LineBuffer::decodeStrict(*bytes, &text), "a word that splits a character");
        }
    }
    FUZZ_CHECK(MailEncoding::decodeHeaderValue(folded) == value, "the value does not read back");
}

// Decodes the quoted-printable lines by hand, undoing soft breaks and "=XX" escapes, and requires
// the bytes to come out equal to the input.
void checkBodyLine(const QByteArray& bytes)
{
    const QStringList lines = MailEncoding::quotedPrintable(bytes);
    QByteArray back;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        FUZZ_CHECK(line.size() <= MailEncoding::foldedLineLength, "a quoted-printable line too long");
        FUZZ_CHECK(!line.endsWith(u' ') && !line.endsWith(u'\t'), "a blank at a line's end");
        // Every line but the last must end in the soft-break "=", and the last line must not, or
        // the line would seem to go on.
        const bool soft = i + 1 < lines.size();
        FUZZ_CHECK(line.endsWith(u'=') == soft, "a soft break where the line does not go on");
        const QString content = soft ? line.chopped(1) : line;
        for (qsizetype j = 0; j < content.size(); ++j) {
            const char16_t c = content[j].unicode();
            FUZZ_CHECK(c == u'\t' || (c >= 0x20 && c < 0x7f), "a character quoted-printable does not keep");
            if (c != u'=') {
                back += char(c);
                continue;
            }
            // An escape needs two hex digits after "=". For content "A=4" (size 3), j is 1 and j+2
            // is 3, which is not below 3, so the escape is cut.
            FUZZ_CHECK(j + 2 < content.size(), "a cut escape");
            bool ok = false;
            back += char(content.mid(j + 1, 2).toInt(&ok, 16));
            FUZZ_CHECK(ok, "a bad escape");
            // Skips the two hex digits; the loop's ++j then steps past the second one.
            j += 2;
        }
    }
    FUZZ_CHECK(back == bytes, "the line does not read back");
}

// Runs every encoder and decoder on one input without checking results; this is the work
// checkLinearCost times.
void encodeAll(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    const QString line = MailEncoding::headerLine(QLatin1StringView("Subject"), text);
    (void)MailEncoding::decodeHeaderValue(QStringView(line).sliced(9));
    (void)MailEncoding::decodeHeaderValue(text);
    QByteArray oneLine = bytes;
    // quotedPrintable is given a single line, so CR and LF become spaces, as the main check does.
    oneLine.replace('\r', ' ').replace('\n', ' ');
    (void)MailEncoding::quotedPrintable(oneLine);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    // Header values never hold a line break: the draft reader refuses them.
    QString value = QString::fromUtf8(input);
    // Removes the breaks rather than replacing them, so the value checked is one header line.
    value.remove(u'\r').remove(u'\n');
    checkHeader(value);
    // Whatever a server's header might hold is read without a failure.
    (void)MailEncoding::decodeHeaderValue(QString::fromUtf8(input));

    QByteArray line = input;
    // Spaces stand in for the breaks, so the byte count stays the same and the line still reads
    // back byte for byte.
    line.replace('\r', ' ').replace('\n', ' ');
    checkBodyLine(line);

    FuzzSupport::checkLinearCost(input, encodeAll, "mail headers", 64, 131072);
    return 0;
}
