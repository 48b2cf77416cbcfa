// IMAP answers as they arrive from the server: where a tagged answer ends
// (found while the bytes come in pieces), the FETCH literals, the SEARCH
// numbers, and a SEARCH line too long to hold. The first byte steers how the
// input is cut.

#include "FuzzSupport.h"

#include "assistant/mail/EmailParsing.h"
#include "assistant/mail/IMAPAnswerScanner.h"

#include <QStringList>

namespace {

std::optional<qsizetype> scanWhole(const QByteArray& bytes, IMAPAnswerScanner::Limits limits = {},
                                   IMAPAnswerScanner* out = nullptr)
{
    IMAPAnswerScanner scanner("a4", limits);
    const qsizetype used = scanner.feed(bytes);
    FUZZ_CHECK(scanner.bytesSearched() <= used, "a byte searched twice");
    const bool complete = scanner.status() == IMAPAnswerScanner::Status::complete;
    if (out) *out = std::move(scanner);
    if (!complete) return std::nullopt;
    return used;
}

// The input as one SEARCH line ("\r\n" in it broken up, so that it is one)
// and a tagged line after it short enough for the smallest line bound here.
QByteArray searchAnswer(const QByteArray& bytes)
{
    QByteArray line = "* SEARCH " + bytes;
    line.replace("\r\n", "  ");
    return line + "\r\na4 OK\r\n";
}

// Fed as the network gives it, pieces of 1 to 32 bytes drawn from the seed
// byte, the end is found at the same place, and no byte is searched twice
// however the bytes are cut.
std::optional<qsizetype> scanInPieces(const QByteArray& bytes, uint8_t seed,
                                      IMAPAnswerScanner::Limits limits = {}, IMAPAnswerScanner::LiteralSink sink = {},
                                      IMAPAnswerScanner::Status* status = nullptr, QByteArray* text = nullptr)
{
    IMAPAnswerScanner scanner("a4", limits, std::move(sink));
    qsizetype fed = 0;
    for (int turn = 0; fed < bytes.size() && scanner.status() == IMAPAnswerScanner::Status::more; ++turn) {
        const qsizetype piece = std::min<qsizetype>(bytes.size() - fed, 1 + (seed + turn * 7) % 32);
        const qsizetype used = scanner.feed(QByteArrayView(bytes).sliced(fed, piece));
        FUZZ_CHECK(used == piece || scanner.status() != IMAPAnswerScanner::Status::more, "bytes left while reading on");
        fed += used;
    }
    FUZZ_CHECK(scanner.bytesSearched() <= fed, "a byte searched twice");
    FUZZ_CHECK(scanner.kept() <= limits.maxKept || scanner.status() == IMAPAnswerScanner::Status::tooLarge,
               "more kept than the bound");
    if (status) *status = scanner.status();
    if (text) *text = scanner.text();
    if (scanner.status() != IMAPAnswerScanner::Status::complete) return std::nullopt;
    return fed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);

    // The answer as it stands.
    const std::optional<qsizetype> whole = scanWhole(input);
    FUZZ_CHECK(scanInPieces(input, seed) == whole, "split feed ends elsewhere than the whole feed");
    if (whole) {
        FUZZ_CHECK(*whole >= 7 && *whole <= input.size(), "answer end out of range");
        FUZZ_CHECK(input.mid(*whole - 2, 2) == "\r\n", "answer does not end with CR LF");
        const QByteArray head = input.left(*whole - 2);
        const qsizetype previous = head.lastIndexOf("\r\n");
        const QByteArray line = previous < 0 ? head : head.mid(previous + 2);
        FUZZ_CHECK(line.startsWith("a4 "), "answer ends on a line that is not tagged");
    }
    const QList<EmailRecord> records = EmailParsing::parseFetchBodies(input);
    for (qsizetype i = 0; i < records.size(); ++i)
        FUZZ_CHECK(records[i].id == QString::number(i + 1), "record ids not counted from 1");
    FUZZ_CHECK(records.size() <= input.count('{'), "more records than literals announced");

    // The input cut into messages and framed as a server frames them: the
    // answer ends exactly after its tagged line whatever the messages hold,
    // and each literal parses as that message alone.
    QByteArrayList messages = input.split(char(seed | 0x80));
    QByteArray answer;
    QList<EmailRecord> expected;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        answer += "* " + QByteArray::number(i + 1) + " FETCH (BODY[] {" + QByteArray::number(messages[i].size())
            + (seed & 1 ? "+" : "") + "}\r\n" + messages[i] + ")\r\n";
        expected << EmailParsing::parseRawMessage(QString::number(i + 1), QByteArrayView(messages[i]));
    }
    answer += "a4 OK Fetch completed\r\n";
    FUZZ_CHECK(scanWhole(answer) == answer.size(), "framed answer does not end at its tagged line");
    FUZZ_CHECK(scanInPieces(answer, seed) == answer.size(), "framed answer in pieces does not end at its tagged line");
    FUZZ_CHECK(EmailParsing::parseFetchBodies(answer) == expected, "framed messages parse differently");

    // Read as the reader reads it: each literal to its record as it ends.
    QList<EmailRecord> streamed;
    const auto toRecord = [&streamed](QByteArray literal, bool cut) -> qint64 {
        FUZZ_CHECK(!cut, "a small message cut");
        streamed << EmailParsing::parseRawMessage(QString::number(streamed.size() + 1), QByteArrayView(literal));
        return literal.size();
    };
    FUZZ_CHECK(scanInPieces(answer, seed, {}, toRecord) == answer.size(), "streamed answer does not end");
    FUZZ_CHECK(streamed == expected, "streamed messages parse differently");

    // Under small bounds the kept bytes stay within them: each literal is its
    // headers and at most 16 bytes of text, and a bound broken ends the reading.
    const IMAPAnswerScanner::Limits tight{.maxLine = 64, .maxMessageText = 16, .maxKept = 512};
    IMAPAnswerScanner::Status status;
    const auto bounded = [&](QByteArray literal, bool) -> qint64 {
        const qsizetype headerEnd = std::min(literal.indexOf("\n\n") < 0 ? literal.size() : literal.indexOf("\n\n") + 2,
                                             literal.indexOf("\n\r\n") < 0 ? literal.size() : literal.indexOf("\n\r\n") + 3);
        FUZZ_CHECK(literal.size() - headerEnd <= 16, "more than the bound of a message's text kept");
        return literal.size();
    };
    const auto tightEnd = scanInPieces(input, seed, tight, bounded, &status);
    FUZZ_CHECK(!tightEnd || status == IMAPAnswerScanner::Status::complete, "an end without completion");

    // Every number a SEARCH answer gives is written in its first SEARCH line.
    const QString text = QString::fromUtf8(input);
    const QList<qint64> numbers = EmailParsing::parseSearchUIDs(text);
    if (!numbers.isEmpty()) {
        qsizetype at = 0;
        if (!text.startsWith(QStringLiteral("* SEARCH"))) {
            at = text.indexOf(QStringLiteral("\r\n* SEARCH"));
            FUZZ_CHECK(at >= 0, "numbers without a SEARCH line");
            at += 2;
        }
        const QString line = text.mid(at).section(QStringLiteral("\r\n"), 0, 0);
        for (qint64 n : numbers) {
            QString digits = QString::number(n);
            if (digits.startsWith(u'-')) digits.remove(0, 1);
            FUZZ_CHECK(line.contains(digits), "a number not in the SEARCH line");
        }
    }

    // A SEARCH line over the line bound is read as it comes: it ends where
    // the whole line held would end, wherever the bytes are cut, and keeps
    // the last numbers the whole line gives and no more; over its own bound
    // it ends the reading.
    {
        const QByteArray answer = searchAnswer(input);
        const qsizetype lineLength = answer.indexOf("\r\n");
        const IMAPAnswerScanner::Limits held{.maxLine = 1 << 30, .maxKept = 1 << 30};
        IMAPAnswerScanner reference("a4");
        const std::optional<qsizetype> referenceEnd = scanWhole(answer, held, &reference);
        IMAPAnswerScanner::Limits searching{.maxLine = 16, .maxSearchLine = 2048};
        searching.searchNumbers = 1 + seed % 8;
        IMAPAnswerScanner whole("a4");
        const std::optional<qsizetype> wholeEnd = scanWhole(answer, searching, &whole);
        IMAPAnswerScanner::Status status;
        QByteArray text;
        const std::optional<qsizetype> piecesEnd = scanInPieces(answer, seed, searching, {}, &status, &text);
        FUZZ_CHECK(piecesEnd == wholeEnd && status == whole.status() && text == whole.text(),
                   "a SEARCH line read in pieces reads otherwise");
        if (lineLength > searching.maxSearchLine) {
            FUZZ_CHECK(whole.status() == IMAPAnswerScanner::Status::tooLarge
                           && whole.failure() == IMAPAnswerScanner::searchLineTooLong(searching.maxSearchLine),
                       "a SEARCH line over its bound read");
        } else {
            FUZZ_CHECK(wholeEnd == referenceEnd && whole.status() == reference.status(),
                       "a SEARCH line read as it comes ends elsewhere than held whole");
            const QList<qint64> all = EmailParsing::parseSearchUIDs(QString::fromUtf8(reference.text()));
            const QList<qint64> kept = EmailParsing::parseSearchUIDs(QString::fromUtf8(whole.text()));
            const QList<qint64> expected =
                lineLength > searching.maxLine ? all.mid(std::max<qsizetype>(0, all.size() - searching.searchNumbers)) : all;
            FUZZ_CHECK(kept == expected, "a long SEARCH line keeps other numbers than its last");
            const qsizetype keptLine = whole.text().indexOf("\r\n");
            // "* SEARCH", the numbers of at most 20 characters each after a
            // space, and " {n}" when the line ends in a literal.
            FUZZ_CHECK(keptLine <= std::max<qsizetype>(searching.maxLine, 8 + 21 * searching.searchNumbers + 22),
                       "more kept of a SEARCH line than its last numbers");
            FUZZ_CHECK(whole.text().sliced(keptLine) == reference.text().sliced(lineLength),
                       "what follows a long SEARCH line reads otherwise");
        }
    }

    // From 32 KiB: below that the sanitizer's allocator serves the copies
    // from memory already mapped, and the change of regime looks like growth.
    FuzzSupport::checkLinearCost(input, [](const QByteArray& bytes) {
        (void)scanInPieces(bytes, 7);
        (void)scanInPieces(searchAnswer(bytes), 7, IMAPAnswerScanner::Limits{.maxLine = 16});
        (void)EmailParsing::parseFetchBodies(bytes);
        (void)EmailParsing::parseSearchUIDs(QString::fromUtf8(bytes));
    }, "imap answers", 64, 131072);
    return 0;
}
