// What an SMTP server sends back: where a reply ends while its bytes come in
// pieces, how a reply's code is judged, and the whole sending dialogue
// against a server that answers with the input. The first byte steers how
// the input is cut.

#include "FuzzSupport.h"

#include "assistant/mail/EmailDraft.h"
#include "assistant/mail/LiveSMTPTransport.h"
#include "assistant/mail/SMTPSender.h"

#include <QStringList>

namespace {

// Reads replies out of the bytes the way the live transport does: pieces are
// appended until the gathered bytes make a complete reply; at the end of the
// bytes whatever was gathered is the reply, and after that replies are empty.
class PieceReader {
public:
    PieceReader(QByteArray bytes, uint8_t seed) : m_bytes(std::move(bytes)), m_seed(seed) {}

    QString next()
    {
        QByteArray reply;
        LiveSMTPTransport::ReplyScan scan;
        while (m_at < m_bytes.size()) {
            const qsizetype n = std::min<qsizetype>(m_bytes.size() - m_at, 1 + (m_seed + m_turn++ * 7) % 32);
            reply += m_bytes.mid(m_at, n);
            m_at += n;
            const bool complete = scan.complete(QByteArrayView(reply));
            FUZZ_CHECK(complete == LiveSMTPTransport::isCompleteReply(QByteArrayView(reply)),
                       "the running scan and the whole reply disagree");
            if (complete) break;
        }
        return QString::fromUtf8(reply);
    }

private:
    QByteArray m_bytes;
    uint8_t m_seed;
    qsizetype m_at = 0;
    int m_turn = 0;
};

// A server that answers every read with the next reply of the input and
// records what the sender does.
class ScriptedTransport : public SMTPTransport {
public:
    ScriptedTransport(const QByteArray& bytes, uint8_t seed) : m_reader(bytes, seed) {}

    Result<void> connect() override
    {
        ++connects;
        return {};
    }
    Result<void> send(const QString& line) override
    {
        sent << line;
        return {};
    }
    Result<QString> readReply() override
    {
        replies << m_reader.next();
        return replies.back();
    }
    void close() override { ++closes; }

    int connects = 0;
    int closes = 0;
    QStringList sent;
    QStringList replies;

private:
    PieceReader m_reader;
};

bool threeDigits(const QString& reply, int* code)
{
    if (reply.size() < 3) return false;
    *code = 0;
    for (qsizetype i = 0; i < 3; ++i) {
        if (reply[i] < u'0' || reply[i] > u'9') return false;
        *code = *code * 10 + (reply[i].unicode() - u'0');
    }
    return true;
}

void checkExpect(int replyClass, const QString& reply)
{
    const auto r = SMTPSender::expect(replyClass, reply);
    int code = 0;
    if (!threeDigits(reply, &code)) {
        FUZZ_CHECK(!r && r.error() == SMTPError::noReply(), "a reply without a code is not noReply");
        return;
    }
    if (code / 100 == replyClass) {
        FUZZ_CHECK(r.has_value(), "a reply of the right class refused");
        return;
    }
    FUZZ_CHECK(!r && r.error() == SMTPError::rejected(code, reply), "a refusal without its code and reply");
}

void readWhole(const QByteArray& bytes)
{
    (void)LiveSMTPTransport::isCompleteReply(QByteArrayView(bytes));
    const QString text = QString::fromUtf8(bytes);
    (void)LiveSMTPTransport::isCompleteReply(QStringView(text));
    (void)SMTPSender::expect(2, text);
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
    const QString text = QString::fromUtf8(input);

    // The byte form the transport reads with answers as the text form does.
    FUZZ_CHECK(LiveSMTPTransport::isCompleteReply(QByteArrayView(input))
                   == LiveSMTPTransport::isCompleteReply(QStringView(text)),
               "bytes and text disagree on a complete reply");
    checkExpect(2, text);
    checkExpect(3, text);

    // The input framed as a server frames a reply (continuation lines, then
    // a last line): no line end before its last one ends it, so however the
    // bytes come in, the reader stops exactly at its end.
    const QByteArrayList lines = input.split(char(seed | 0x80));
    QByteArray framed;
    const QByteArray code = QByteArray::number(200 + seed % 400);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            FUZZ_CHECK(!LiveSMTPTransport::isCompleteReply(QByteArrayView(framed)), "a continuation line ends a reply");
        QByteArray line = lines[i];
        line.replace('\r', ' ').replace('\n', ' ');
        framed += code + (i + 1 < lines.size() ? "-" : " ") + line + "\r\n";
    }
    FUZZ_CHECK(LiveSMTPTransport::isCompleteReply(QByteArrayView(framed)), "a framed reply is not complete");
    PieceReader framedReader(framed, seed);
    FUZZ_CHECK(framedReader.next() == QString::fromUtf8(framed), "a framed reply read in pieces ends elsewhere");
    FUZZ_CHECK(framedReader.next().isEmpty(), "bytes left after a framed reply");

    // The dialogue with a server whose replies are the input.
    const EmailDraft draft{{QStringLiteral("ann@example.com"), QStringLiteral("bob@example.org")},
                           {QStringLiteral("cy@example.net")}, QStringLiteral("Hi"), QStringLiteral("Body\n.dot"),
                           std::nullopt};
    QString from = QStringLiteral("me@corvanta.test");
    if (seed & 1) from += text.left(8);
    const QString password = QStringLiteral("app password");
    ScriptedTransport transport(input, seed);
    const auto result = SMTPSender(transport).send(draft, from, password, QStringLiteral("Tue, 02 Jun 2026"));
    if (from.contains(u'\r') || from.contains(u'\n')) {
        FUZZ_CHECK(!result && result.error() == SMTPError::invalidSender(), "a sender with a line break let through");
        FUZZ_CHECK(transport.connects == 0 && transport.sent.isEmpty(), "the network used for an invalid sender");
        return 0;
    }
    // The body goes as 8-bit text only when the EHLO reply (the second) offers it.
    const bool eightBit = transport.replies.size() > 1 && SMTPSender::offers(transport.replies[1], u"8BITMIME");
    const EmailDraft::BodyEncoding encoding = draft.bodyEncoding(eightBit);
    const QStringList commands{QStringLiteral("EHLO corvanta\r\n"),
                               QStringLiteral("AUTH LOGIN\r\n"),
                               QString::fromLatin1(from.toUtf8().toBase64()) + QStringLiteral("\r\n"),
                               QString::fromLatin1(password.toUtf8().toBase64()) + QStringLiteral("\r\n"),
                               QStringLiteral("MAIL FROM:<") + from
                                   + (eightBit ? QStringLiteral("> BODY=8BITMIME\r\n") : QStringLiteral(">\r\n")),
                               QStringLiteral("RCPT TO:<ann@example.com>\r\n"),
                               QStringLiteral("RCPT TO:<bob@example.org>\r\n"),
                               QStringLiteral("RCPT TO:<cy@example.net>\r\n"),
                               QStringLiteral("DATA\r\n"),
                               draft.rfc5322(from, QStringLiteral("Tue, 02 Jun 2026"), encoding)
                                   + QStringLiteral("\r\n.\r\n"),
                               QStringLiteral("QUIT\r\n")};
    // The greeting's class, then each command's; QUIT's (the last) decides nothing.
    const QList<int> classes{2, 2, 3, 3, 2, 2, 2, 2, 2, 3, 2, 2};
    FUZZ_CHECK(transport.connects == 1, "not one connection");
    FUZZ_CHECK(transport.sent == commands.first(transport.sent.size()), "commands out of order");
    FUZZ_CHECK(transport.replies.size() == transport.sent.size() + 1, "not one reply read per command");

    // The first reply of the wrong kind ends the session with its error.
    qsizetype failing = -1;
    for (qsizetype i = 0; i + 1 < classes.size() && failing < 0; ++i)
        if (!SMTPSender::expect(classes[i], transport.replies.value(i))) failing = i;
    if (failing < 0) {
        FUZZ_CHECK(result.has_value(), "a session with every reply right failed");
        FUZZ_CHECK(transport.sent.size() == commands.size() && transport.closes == 1, "no QUIT and close after success");
    } else {
        FUZZ_CHECK(!result, "a refused session reported as sent");
        FUZZ_CHECK(transport.sent.size() == failing, "commands sent after a refusal");
        FUZZ_CHECK(result.error() == SMTPSender::expect(classes[failing], transport.replies[failing]).error(),
                   "the error is not the failing reply's");
        FUZZ_CHECK(transport.closes == 0, "the sender closed a failed session");
    }

    FuzzSupport::checkLinearCost(input, readWhole, "smtp replies", 64, 131072);
    return 0;
}
