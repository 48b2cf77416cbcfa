// Sending over TLS to real servers on 127.0.0.1: the npm smtp-server
// package, which records each session and reads the message back with
// mailparser, and a scripted server for awkward replies, silence and
// refusals. Both trust only test authorities made here.

#include "assistant/mail/EmailDraft.h"
#include "assistant/mail/LiveSMTPTransport.h"
#include "assistant/mail/SMTPSender.h"
#include "common/GrowingTimeout.h"
#include "common/TestSupport.h"
#include "fakes/smtp/SMTPServers.h"

#include <ctime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using namespace MailServers;
using namespace SMTPServers;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(SMTPError)

namespace {

const QString senderAddress = QStringLiteral("me@corvanta.test");
const QString appPassword = QStringLiteral("abcd efgh ijkl mnop");
const QString date = QStringLiteral("Tue, 02 Jun 2026 09:30:00 +0200");

EmailDraft lunchDraft()
{
    return EmailDraft{{QStringLiteral("ann@example.com"), QStringLiteral("bob@example.org")},
                      {QStringLiteral("cy@example.net")},
                      QStringLiteral("Re: Lunch \u2615"),
                      QStringLiteral("Noon works.\n.hidden dot\nNa\u00efve caf\u00e9 \U0001F642\n"),
                      QStringLiteral("<m1@mail.example.com>")};
}

EmailDraft simpleDraft(const QString& to = QStringLiteral("ann@example.com"))
{
    return EmailDraft{{to}, {}, QStringLiteral("Hello"), QStringLiteral("One line"), std::nullopt};
}

QStringList texts(const QJsonValue& v)
{
    QStringList out;
    for (const QJsonValue& e : v.toArray()) out << e.toString();
    return out;
}

int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); }
int threads() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::Dirs).size()); }

QByteArray why(const std::expected<void, SMTPError>& r) { return r ? QByteArray() : r.error().description().toUtf8(); }

} // namespace

class TestSMTPSender : public QObject {
    Q_OBJECT

    std::optional<Authority> m_authority;
    std::optional<Authority> m_other;
    std::unique_ptr<PeerSMTP> m_peer;
    std::unique_ptr<ScriptedSMTP> m_scripted;

    LiveSMTPTransport::Options trusting(const Authority& a, std::chrono::milliseconds wait = 20s) const
    {
        LiveSMTPTransport::Options o;
        o.extraAuthorities = a.certificates();
        o.wait = wait;
        return o;
    }

    std::expected<void, SMTPError> send(quint16 port, const EmailDraft& draft, const QString& from = senderAddress,
                                        const QString& password = appPassword, std::chrono::milliseconds wait = 20s,
                                        const Authority* authority = nullptr)
    {
        LiveSMTPTransport transport(QStringLiteral("127.0.0.1"), port,
                                    trusting(authority ? *authority : *m_authority, wait));
        return SMTPSender(transport).send(draft, from, password, date);
    }

    // The next session the peer records, after sending.
    QJsonObject peerSession(const std::function<void()>& act)
    {
        const qsizetype before = m_peer->sessions().size();
        act();
        if (!m_peer->waitForSessions(before + 1, 20000)) return {};
        return m_peer->sessions().at(before);
    }

private slots:
    void initTestCase()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("authorities"));
        m_authority = makeAuthority(dir, QStringLiteral("trusted"));
        m_other = makeAuthority(dir, QStringLiteral("other"));
        QVERIFY2(m_authority && m_other, "openssl could not make the test authorities");

        m_scripted = std::make_unique<ScriptedSMTP>(TestSupport::makeTempDir(QStringLiteral("scripted")));
        // A connection the sender left open is given up on only long after
        // any deadline of the sender's, even on a loaded machine.
        QVERIFY2(m_scripted->start(*m_authority, 300), "the scripted SMTP server did not start");

        QVERIFY2(PeerSMTP::installed(), "run npm ci in tests/peers");
        m_peer = std::make_unique<PeerSMTP>(TestSupport::makeTempDir(QStringLiteral("peer")), senderAddress, appPassword);
        QVERIFY2(m_peer->start(*m_authority), "the smtp-server peer did not start");
    }

    // The whole dialogue as the server saw it, and the message it received:
    // the text rfc5322 writes (dot-stuffing undone by the server), then the
    // one empty line the terminator adds. The server offers 8BITMIME, so
    // the body goes as 8-bit text and MAIL FROM says so.
    void sentToServer()
    {
        const EmailDraft draft = lunchDraft();
        std::expected<void, SMTPError> result;
        const QJsonObject s = peerSession([&] { result = send(m_peer->port(), draft); });
        QVERIFY2(result, why(result));
        QVERIFY(!s.isEmpty());
        QCOMPARE(s.value("ehlo").toString(), QStringLiteral("corvanta"));
        QCOMPARE(texts(s.value("commands")),
                 (QStringList{"EHLO corvanta", "AUTH LOGIN", "/* secured */", "/* secured */",
                              "MAIL FROM:<me@corvanta.test> BODY=8BITMIME", "RCPT TO:<ann@example.com>",
                              "RCPT TO:<bob@example.org>",
                              "RCPT TO:<cy@example.net>", "DATA", "QUIT"}));
        const QJsonArray logins = s.value("logins").toArray();
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins[0]["method"].toString(), QStringLiteral("LOGIN"));
        QCOMPARE(logins[0]["username"].toString(), senderAddress);
        QCOMPARE(logins[0]["password"].toString(), appPassword);
        QCOMPARE(s.value("mailFrom").toString(), senderAddress);
        QCOMPARE(texts(s.value("rcptTo")), (QStringList{"ann@example.com", "bob@example.org", "cy@example.net"}));

        const QJsonArray messages = s.value("messages").toArray();
        QCOMPARE(messages.size(), 1);
        const QByteArray received = QByteArray::fromBase64(messages[0]["base64"].toString().toLatin1());
        const QByteArray expected = QStringLiteral(
                                        "From: me@corvanta.test\r\nTo: ann@example.com, bob@example.org\r\n"
                                        "Cc: cy@example.net\r\nSubject: =?UTF-8?B?UmU6IEx1bmNoIOKYlQ==?=\r\n"
                                        "Date: Tue, 02 Jun 2026 09:30:00 +0200\r\n"
                                        "In-Reply-To: <m1@mail.example.com>\r\nReferences: <m1@mail.example.com>\r\n"
                                        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                        "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                        "Noon works.\r\n.hidden dot\r\nNa\u00efve caf\u00e9 \U0001F642\r\n\r\n\r\n")
                                        .toUtf8();
        QCOMPARE(received, expected);

        const QJsonObject parsed = messages[0]["parsed"].toObject();
        QCOMPARE(parsed["subject"].toString(), draft.subject);
        QCOMPARE(parsed["inReplyTo"].toString(), *draft.inReplyTo);
        QCOMPARE(parsed["references"].toString(), *draft.inReplyTo);
        QCOMPARE(parsed["text"].toString().trimmed(), draft.body.trimmed());
        QCOMPARE(texts(parsed["to"]), draft.to);
        QCOMPARE(texts(parsed["cc"]), draft.cc);
    }

    // What a reader makes of the message, with and without 8BITMIME on
    // offer: the non-ASCII subject, the charset, the transfer encoding, and
    // a body whose lone CRs became line ends.
    void transferEncodings_data()
    {
        QTest::addColumn<bool>("eightBitMime");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text"); // what the reader gets back
        const QString subject = QStringLiteral("Caf\u00e9 \u2014 Donnerstag um 12:30 \U0001F642, "
                                               "ein l\u00e4ngerer Betreff \u00fcber zwei Zeilen hinaus");
        const QString body = QStringLiteral("Hallo \u2014 na\u00efve caf\u00e9\r\n.dot line\na\r.\rb\r\rc = 3 \n");
        // The body's last line end gives an empty line, and the terminator one more.
        const QString text = QStringLiteral("Hallo \u2014 na\u00efve caf\u00e9\n.dot line\na\n.\nb\n\nc = 3 \n\n\n");
        QTest::newRow("8BITMIME offered") << true << subject << body << text;
        QTest::newRow("8BITMIME not offered") << false << subject << body << text;
        const QString longLine = QStringLiteral("\u00e9").repeated(600) + QStringLiteral(" end");
        QTest::newRow("a line too long for 8bit") << true << QStringLiteral("Long") << longLine << longLine + "\n\n";
    }

    void transferEncodings()
    {
        QFETCH(bool, eightBitMime);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QString, text);
        PeerSMTP* peer = m_peer.get();
        std::unique_ptr<PeerSMTP> plain;
        if (!eightBitMime) {
            plain = std::make_unique<PeerSMTP>(TestSupport::makeTempDir(QStringLiteral("peer7")), senderAddress,
                                               appPassword, false);
            QVERIFY2(plain->start(*m_authority), "the smtp-server peer did not start");
            peer = plain.get();
        }
        EmailDraft draft = simpleDraft();
        draft.subject = subject;
        draft.body = body;
        const qsizetype before = peer->sessions().size();
        const auto result = send(peer->port(), draft);
        QVERIFY2(result, why(result));
        QVERIFY(peer->waitForSessions(before + 1, 20000));
        const QJsonObject s = peer->sessions().at(before);
        const bool longLine = body.toUtf8().size() > 998;
        const bool asEightBit = eightBitMime && !longLine;
        QCOMPARE(s["mailFromArgs"].toObject()["BODY"].toString(), asEightBit ? QStringLiteral("8BITMIME") : QString());

        const QJsonObject message = s["messages"][0].toObject();
        const QByteArray raw = QByteArray::fromBase64(message["base64"].toString().toLatin1());
        const QJsonObject parsed = message["parsed"].toObject();
        QCOMPARE(parsed["subject"].toString(), subject);
        QCOMPARE(parsed["contentType"].toString(), QStringLiteral("text/plain"));
        QCOMPARE(parsed["charset"].toString(), QStringLiteral("utf-8"));
        QCOMPARE(parsed["transferEncoding"].toString(), asEightBit ? QStringLiteral("8bit") : QStringLiteral("quoted-printable"));
        QCOMPARE(parsed["text"].toString(), text);

        // Headers are ASCII, folded within 76 characters; the body is ASCII
        // unless it goes as 8-bit; every CR is part of a CR LF.
        const qsizetype headerEnd = raw.indexOf("\r\n\r\n");
        QVERIFY(headerEnd > 0);
        const QByteArray headers = raw.first(headerEnd);
        for (const QByteArray& line : headers.split('\n')) {
            const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
            QVERIFY2(l.size() <= 76, l.constData());
            for (const char c : l) QVERIFY2(uchar(c) < 0x80, l.constData());
        }
        QCOMPARE(headers.contains("\r\nSubject: =?UTF-8?B?"), subject != QStringLiteral("Long"));
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') QVERIFY2(i + 1 < raw.size() && raw[i + 1] == '\n', qPrintable(QString::number(i)));
            if (raw[i] == '\n') QVERIFY2(i > 0 && raw[i - 1] == '\r', qPrintable(QString::number(i)));
            if (!asEightBit) QVERIFY2(uchar(raw[i]) < 0x80, qPrintable(QString::number(i)));
        }
        for (const QByteArray& line : raw.split('\n')) QVERIFY(line.size() <= (asEightBit ? 999 : 77));
        // The lone CRs of "a<CR>.<CR>b" ended lines: the dot stands on a line of its own inside the message.
        if (body.contains(QStringLiteral("a\r.\rb"))) QVERIFY(raw.contains("\r\na\r\n.\r\nb\r\n"));
    }

    // A server that keeps sending a line now and then never lets a single
    // wait run out: the reply as a whole has its deadline, and so has the
    // session.
    void deadlines_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("replyMs");
        QTest::addColumn<int>("sessionMs");
        QTest::addColumn<QString>("error");
        QTest::newRow("a greeting that never ends") << "dribble" << 1500 << 60000
                                                    << "network(the mail server's reply did not end within 1500 ms)";
        QTest::newRow("slow replies, each in time") << "slow" << 60000 << 1500
                                                    << "network(the mail server did not finish the session within 1500 ms)";
    }

    void deadlines()
    {
        QFETCH(QString, scenario);
        QFETCH(int, replyMs);
        QFETCH(int, sessionMs);
        QFETCH(QString, error);
        m_scripted->setScenario(scenario);
        m_scripted->clearLog();
        LiveSMTPTransport::Options o = trusting(*m_authority);
        o.replyDeadline = std::chrono::milliseconds(replyMs);
        o.sessionDeadline = std::chrono::milliseconds(sessionMs);
        LiveSMTPTransport transport(QStringLiteral("127.0.0.1"), m_scripted->port(), o);
        QElapsedTimer clock;
        clock.start();
        const auto result = SMTPSender(transport).send(simpleDraft(), senderAddress, appPassword, date);
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!result);
        QCOMPARE(result.error().description(), error);
        const int deadline = std::min(replyMs, sessionMs);
        QVERIFY2(elapsed >= deadline * 9 / 10, qPrintable(QString::number(elapsed)));
        // Ended by the deadline, not by the server giving up on the connection.
        QVERIFY2(!m_scripted->log().contains(QStringLiteral("lingered out")), qPrintable(m_scripted->log().join(u'|')));
        // Nothing was sent after the session ran out.
        QVERIFY(!m_scripted->log().contains(QStringLiteral("C: QUIT")));
        transport.close();
    }

    // The EHLO keyword is looked for on the extension lines only, case aside.
    void offers_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("offered");
        QTest::newRow("offered") << "250-mx.example\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n" << true;
        QTest::newRow("lower case") << "250-mx.example\r\n250-8bitmime\r\n250 SIZE 100\r\n" << true;
        QTest::newRow("not offered") << "250-mx.example\r\n250-AUTH LOGIN 8BITMIME\r\n250 SIZE\r\n" << false;
        QTest::newRow("only the greeting names it") << "250 8BITMIME\r\n" << false;
        QTest::newRow("a longer keyword") << "250-mx\r\n250 8BITMIMEX\r\n" << false;
    }

    void offers()
    {
        QFETCH(QString, reply);
        QFETCH(bool, offered);
        QCOMPARE(SMTPSender::offers(reply, u"8BITMIME"), offered);
    }

    // With a one-line body the DATA payload ends with that line, CR LF, CR LF.
    void oneLineBody()
    {
        std::expected<void, SMTPError> result;
        const QJsonObject s = peerSession([&] { result = send(m_peer->port(), simpleDraft()); });
        QVERIFY2(result, why(result));
        const QByteArray received = QByteArray::fromBase64(s["messages"][0]["base64"].toString().toLatin1());
        QVERIFY(received.endsWith("\r\n\r\nOne line\r\n\r\n"));
        QVERIFY(s["messages"][0]["parsed"]["inReplyTo"].isNull());
    }

    void refusedByServer_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("lastCommand");
        QTest::newRow("wrong app password") << "wrong" << "ann@example.com" << 535 << "/* secured */";
        QTest::newRow("recipient refused") << appPassword << "refused@example.com" << 550
                                           << "RCPT TO:<refused@example.com>";
    }

    // A refusal carries the server's code and its whole reply; nothing after
    // the refused step is sent, QUIT included.
    void refusedByServer()
    {
        QFETCH(QString, password);
        QFETCH(QString, recipient);
        QFETCH(int, code);
        QFETCH(QString, lastCommand);
        EmailDraft draft = simpleDraft();
        draft.to = QStringList{QStringLiteral("ann@example.com"), recipient};
        std::expected<void, SMTPError> result;
        const QJsonObject s = peerSession([&] { result = send(m_peer->port(), draft, senderAddress, password); });
        QVERIFY(!result);
        QCOMPARE(result.error().kind, SMTPError::Kind::rejected);
        QCOMPARE(result.error().code, code);
        QVERIFY2(result.error().text.startsWith(QString::number(code) + u' ') && result.error().text.endsWith("\r\n"),
                 qPrintable(result.error().text));
        QVERIFY(result.error().description().startsWith(QStringLiteral("rejected(%1, %1 ").arg(code)));
        QCOMPARE(texts(s["commands"]).last(), lastCommand);
        QVERIFY(s["messages"].toArray().isEmpty());
    }

    void scripted_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<SMTPError>("error"); // kind noReply with code -1: success expected
        QTest::addColumn<bool>("ehloSeen");
        QTest::addColumn<bool>("waitsOnce");  // the bounded wait runs out once on the way
        const SMTPError ok{SMTPError::Kind::noReply, -1, {}};
        QTest::newRow("plain") << "normal" << ok << true << false;
        QTest::newRow("greeting of continuation lines") << "multiline-greeting" << ok << true << false;
        QTest::newRow("replies in pieces") << "split" << ok << true << false;
        QTest::newRow("bare 250 after the wait") << "bare-250" << ok << true << true;
        QTest::newRow("QUIT unanswered") << "quit-silent" << ok << true << true;
        QTest::newRow("QUIT refused") << "quit-554" << ok << true << false;
        QTest::newRow("greeting 554") << "greeting-554"
                                      << SMTPError::rejected(554, QStringLiteral("554 no service here\r\n")) << false
                                      << false;
        QTest::newRow("silent server") << "silent" << SMTPError::noReply() << false << true;
    }

    void scripted()
    {
        QFETCH(QString, scenario);
        QFETCH(SMTPError, error);
        QFETCH(bool, ehloSeen);
        QFETCH(bool, waitsOnce);
        // The wait is short to keep the rows quick; on a loaded machine a step
        // meant to come at once (the handshake, a reply) may outlast it. A
        // session that took less than its one expected wait plus one more had
        // no other wait run out; one that took longer runs again with the wait
        // doubled.
        std::expected<void, SMTPError> result;
        qint64 elapsed = 0;
        const int waitMs = EventWaits::growingTimeout(1500, [&](int ms) {
            m_scripted->setScenario(scenario);
            m_scripted->clearLog();
            QElapsedTimer clock;
            clock.start();
            result = send(m_scripted->port(), simpleDraft(), senderAddress, appPassword, std::chrono::milliseconds(ms));
            elapsed = clock.elapsed();
            // The connection closed in every case. The server notices it
            // after the sender has returned; waited for here so that its line
            // does not land in the next attempt's or test's log.
            (void)QTest::qWaitFor([&] { return m_scripted->log().contains(QStringLiteral("closed")); }, EventWaits::minimumMs);
            // A server that had to give up by itself is a sender that never
            // ended: no longer wait helps that, and the checks below say so.
            if (m_scripted->log().contains(QStringLiteral("lingered out"))) return true;
            return elapsed < qint64(ms) * (waitsOnce ? 2 : 1);
        });
        if (error.code == -1) {
            QVERIFY2(result, why(result));
        } else {
            QVERIFY(!result);
            QCOMPARE(result.error(), error);
        }
        if (waitsOnce) QVERIFY2(elapsed >= waitMs * 9 / 10, qPrintable(QString::number(elapsed)));
        const QStringList log = m_scripted->log();
        // An unbounded wait would last until the server gave up on the connection.
        QVERIFY2(!log.contains(QStringLiteral("lingered out")), qPrintable(log.join(u'|')));
        QCOMPARE(log.contains(QStringLiteral("C: EHLO corvanta")), ehloSeen);
        // Accepted, then QUIT, however QUIT went.
        if (result) QVERIFY(log.contains(QStringLiteral("C: QUIT")));
        QVERIFY2(log.contains(QStringLiteral("closed")), qPrintable(log.join(u'|')));
    }

    // A senderAddress address with a line break is refused before any connection.
    void invalidSender_data()
    {
        QTest::addColumn<QString>("from");
        QTest::newRow("line feed") << "me@corvanta.test\nRCPT TO:<x@example.com>";
        QTest::newRow("carriage return") << "me@corvanta.test\r";
    }

    void invalidSender()
    {
        QFETCH(QString, from);
        m_scripted->setScenario(QStringLiteral("normal"));
        m_scripted->clearLog();
        const auto result = send(m_scripted->port(), simpleDraft(), from);
        QVERIFY(!result);
        QCOMPARE(result.error(), SMTPError::invalidSender());
        QTest::qWait(300);
        QVERIFY(m_scripted->log().isEmpty());
    }

    // A certificate from another authority ends the session in the
    // handshake: the server accepts the TCP connection and reads no line.
    void untrustedCertificate()
    {
        m_scripted->setScenario(QStringLiteral("normal"));
        m_scripted->clearLog();
        const auto result = send(m_scripted->port(), simpleDraft(), senderAddress, appPassword, 20s, &*m_other);
        QVERIFY(!result);
        QCOMPARE(result.error().kind, SMTPError::Kind::network);
        QTRY_VERIFY_WITH_TIMEOUT(m_scripted->log().contains(QStringLiteral("connection")), 5000);
        QTest::qWait(200);
        for (const QString& line : m_scripted->log()) QVERIFY2(!line.startsWith(QStringLiteral("C: ")), qPrintable(line));

        // And so against the smtp-server peer: no session gets as far as a command.
        const qsizetype before = m_peer->sessions().size();
        QVERIFY(!send(m_peer->port(), simpleDraft(), senderAddress, appPassword, 20s, &*m_other));
        QTest::qWait(300);
        for (const QJsonObject& s : m_peer->sessions().mid(before)) QVERIFY(s["commands"].toArray().isEmpty());
    }

    void nothingListening()
    {
        const auto result = send(freePort(), simpleDraft());
        QVERIFY(!result);
        QCOMPARE(result.error().kind, SMTPError::Kind::network);
    }

    void transportWithoutConnection()
    {
        LiveSMTPTransport transport(QStringLiteral("127.0.0.1"), m_scripted->port(), trusting(*m_authority));
        QCOMPARE(transport.send(QStringLiteral("NOOP\r\n")).error(), SMTPError::noReply());
        QCOMPARE(transport.readReply().error(), SMTPError::noReply());
        m_scripted->setScenario(QStringLiteral("normal"));
        QVERIFY(transport.connect());
        QCOMPARE(*transport.readReply(), QStringLiteral("220 scripted.test ESMTP ready\r\n"));
        transport.close();
        QCOMPARE(transport.send(QStringLiteral("NOOP\r\n")).error(), SMTPError::noReply());
        QCOMPARE(transport.readReply().error(), SMTPError::noReply());
        QCOMPARE(LiveSMTPTransport(QStringLiteral("h"), 0).port(), quint16(465));
        QCOMPARE(LiveSMTPTransport(QStringLiteral("h"), 70000).port(), quint16(465));
    }

    void expect_data()
    {
        QTest::addColumn<int>("replyClass");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<SMTPError>("error"); // code -1: passes
        const SMTPError ok{SMTPError::Kind::noReply, -1, {}};
        QTest::newRow("2xx") << 2 << "250 OK\r\n" << ok;
        QTest::newRow("3xx") << 3 << "354 go ahead\r\n" << ok;
        QTest::newRow("bare code") << 2 << "250" << ok;
        QTest::newRow("first line decides") << 2 << "250-fine\r\n550 not\r\n" << ok;
        QTest::newRow("wrong class") << 3 << "250 OK\r\n" << SMTPError::rejected(250, "250 OK\r\n");
        QTest::newRow("refusal") << 2 << "535 5.7.8 bad\r\n" << SMTPError::rejected(535, "535 5.7.8 bad\r\n");
        QTest::newRow("leading zero") << 2 << "0250 x" << SMTPError::rejected(25, "0250 x");
        QTest::newRow("empty") << 2 << "" << SMTPError::noReply();
        QTest::newRow("two digits") << 2 << "25" << SMTPError::noReply();
        QTest::newRow("two digits and a line end") << 2 << "25\r\n" << SMTPError::noReply();
        QTest::newRow("letter") << 2 << "2x0 OK" << SMTPError::noReply();
        QTest::newRow("sign") << 2 << "+25 OK" << SMTPError::noReply();
        QTest::newRow("non-ASCII digit") << 2 << "2\u0665\u0660 OK" << SMTPError::noReply();
    }

    void expect()
    {
        QFETCH(int, replyClass);
        QFETCH(QString, reply);
        QFETCH(SMTPError, error);
        const auto r = SMTPSender::expect(replyClass, reply);
        if (error.code == -1) {
            QVERIFY2(r, why(r));
        } else {
            QVERIFY(!r);
            QCOMPARE(r.error(), error);
        }
    }

    void completeReply_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("complete");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no line end") << "250 OK" << false;
        QTest::newRow("one line") << "250 OK\r\n" << true;
        QTest::newRow("continuation only") << "250-first\r\n" << false;
        QTest::newRow("continuations and a last line") << "250-a\r\n250-b\r\n250 c\r\n" << true;
        QTest::newRow("last line without its end") << "250-a\r\n250 c" << false;
        QTest::newRow("bare code") << "250\r\n" << false;
        QTest::newRow("code and space") << "250 \r\n" << true;
        QTest::newRow("empty lines after") << "250 OK\r\n\r\n\r\n" << true;
        QTest::newRow("only line ends") << "\r\n\r\n" << false;
        QTest::newRow("LF only") << "250 OK\n" << false;
        QTest::newRow("CR inside the last line") << "250-a\r\n25\r0 x\r\n" << false;
        QTest::newRow("non-ASCII counts as one") << "\u00e950 x\r\n" << true;
        QTest::newRow("astral counts as two") << "\U0001F64250 x\r\n" << false;
    }

    // The text and byte forms agree.
    void completeReply()
    {
        QFETCH(QString, text);
        QFETCH(bool, complete);
        QCOMPARE(LiveSMTPTransport::isCompleteReply(QStringView(text)), complete);
        QCOMPARE(LiveSMTPTransport::isCompleteReply(QByteArrayView(text.toUtf8())), complete);
        // Byte by byte, the running scan ends at the same verdict.
        const QByteArray bytes = text.toUtf8();
        LiveSMTPTransport::ReplyScan scan;
        bool last = false;
        for (qsizetype i = 1; i <= bytes.size(); ++i) last = scan.complete(QByteArrayView(bytes).first(i));
        QCOMPARE(last, complete);
    }

    // A server sending endless empty lines two bytes at a time: each byte is
    // looked at once, not every held line again on each receive.
    void replyScanIsLinear()
    {
        const QByteArray bytes = QByteArray("\r\n").repeated(1 << 20);
        const auto cpuNanos = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        const qint64 before = cpuNanos();
        LiveSMTPTransport::ReplyScan scan;
        for (qsizetype i = 2; i <= bytes.size(); i += 2) QVERIFY(!scan.complete(QByteArrayView(bytes).first(i)));
        QVERIFY(!scan.complete(QByteArrayView(bytes)));
        QVERIFY2(cpuNanos() - before < 2'000'000'000, "the scan went over what it had read");
    }

    // 100 sessions in a row, each arriving byte-exact, and none leaves a
    // socket or a worker thread behind.
    void manySendsInARow()
    {
        const auto expected = [](const EmailDraft& d) {
            QByteArray text = d.rfc5322(senderAddress, date).toUtf8();
            text.replace("\r\n..", "\r\n."); // the server undoes the dot-stuffing
            return text + "\r\n";
        };
        const auto draftNumber = [](int i) {
            EmailDraft d = simpleDraft(QStringLiteral("person%1@example.com").arg(i));
            d.subject = QStringLiteral("Message %1 \u2709").arg(i);
            d.body = QStringLiteral("Body %1\n.line %1\n").arg(i).repeated(1 + i % 7);
            return d;
        };
        // A first session loads what TLS loads once per process.
        const qsizetype before = m_peer->sessions().size() + 1;
        QVERIFY(send(m_peer->port(), draftNumber(0)));
        QVERIFY(m_peer->waitForSessions(before, 20000));
        const int fds = openDescriptors();
        const int threadCount = threads();

        constexpr int count = 100;
        for (int i = 1; i <= count; ++i) {
            const auto r = send(m_peer->port(), draftNumber(i));
            QVERIFY2(r, why(r));
        }
        QVERIFY(m_peer->waitForSessions(before + count, 30000));
        const QList<QJsonObject> sessions = m_peer->sessions().mid(before);
        QCOMPARE(sessions.size(), count);
        for (int i = 1; i <= count; ++i) {
            const QJsonArray messages = sessions[i - 1]["messages"].toArray();
            QCOMPARE(messages.size(), 1);
            QCOMPARE(QByteArray::fromBase64(messages[0]["base64"].toString().toLatin1()), expected(draftNumber(i)));
            QCOMPARE(texts(sessions[i - 1]["rcptTo"]), draftNumber(i).to);
        }
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), fds, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(threads(), threadCount, 5000);
    }
};

QTEST_GUILESS_MAIN(TestSMTPSender)
#include "tst_smtpsender.moc"
