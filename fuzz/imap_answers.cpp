// IMAP answers as they arrive from the server: where a tagged answer ends
// (found while the bytes come in pieces), the FETCH literals, and the SEARCH
// numbers. The first byte steers how the input is cut.

#include "FuzzSupport.h"

#include "assistant/EmailParsing.h"
#include "assistant/IMAPAnswerScanner.h"

#include <QStringList>

namespace {

std::optional<qsizetype> scanWhole(const QByteArray& bytes)
{
    IMAPAnswerScanner scanner("a4");
    const qsizetype used = scanner.feed(bytes);
    FUZZ_CHECK(scanner.bytesSearched() <= used, "a byte searched twice");
    if (scanner.status() != IMAPAnswerScanner::Status::complete) return std::nullopt;
    return used;
}

// Fed as the network gives it, pieces of 1 to 32 bytes drawn from the seed
// byte, the end is found at the same place, and no byte is searched twice
// however the bytes are cut.
std::optional<qsizetype> scanInPieces(const QByteArray& bytes, uint8_t seed,
                                      IMAPAnswerScanner::Limits limits = {}, IMAPAnswerScanner::LiteralSink sink = {},
                                      IMAPAnswerScanner::Status* status = nullptr)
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
    const IMAPAnswerScanner::Limits tight{64, 16, 512};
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

    // From 32 KiB: below that the sanitizer's allocator serves the copies
    // from memory already mapped, and the change of regime looks like growth.
    FuzzSupport::checkLinearCost(input, [](const QByteArray& bytes) {
        (void)scanInPieces(bytes, 7);
        (void)EmailParsing::parseFetchBodies(bytes);
        (void)EmailParsing::parseSearchUIDs(QString::fromUtf8(bytes));
    }, "imap answers", 64, 131072);
    return 0;
}
