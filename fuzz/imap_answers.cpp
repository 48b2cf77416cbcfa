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
    return scanner.scan(bytes);
}

// Fed as the network gives it, pieces of 1 to 32 bytes drawn from the seed
// byte, the end is found at the same place. The scanner sees longer and
// longer views of the same bytes, as it sees the transport's buffer.
std::optional<qsizetype> scanInPieces(const QByteArray& bytes, uint8_t seed)
{
    IMAPAnswerScanner scanner("a4");
    qsizetype received = 0;
    for (int turn = 0; received < bytes.size(); ++turn) {
        received = std::min<qsizetype>(bytes.size(), received + 1 + (seed + turn * 7) % 32);
        if (const auto end = scanner.scan(QByteArrayView(bytes).first(received))) return end;
    }
    return std::nullopt;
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
        expected << EmailParsing::parseRawMessage(QString::number(i + 1), QString::fromUtf8(messages[i]));
    }
    answer += "a4 OK Fetch completed\r\n";
    FUZZ_CHECK(scanWhole(answer) == answer.size(), "framed answer does not end at its tagged line");
    FUZZ_CHECK(scanInPieces(answer, seed) == answer.size(), "framed answer in pieces does not end at its tagged line");
    FUZZ_CHECK(EmailParsing::parseFetchBodies(answer) == expected, "framed messages parse differently");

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
