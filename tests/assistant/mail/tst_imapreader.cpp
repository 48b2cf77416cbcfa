// Reading mail over TLS from real servers on 127.0.0.1: Dovecot with a
// generated maildir, and a scripted server for silence, stalls, closes,
// refusals and awkward literals. Both trust only test authorities made here.

#include "assistant/mail/EmailCache.h"
#include "assistant/mail/EmailParsing.h"
#include "assistant/mail/EmailReader.h"
#include "assistant/mail/LiveIMAPTransport.h"
#include "common/GrowingTimeout.h"
#include "common/TestSupport.h"
#include "fakes/imap/MailServers.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include <malloc.h>

using namespace MailServers;

namespace {

const QString user = QStringLiteral("me@test.example");
// Dovecot's password holds a double quote and a backslash, so every login
// to it also shows the quoting.
const QString dovecotPassword = QStringLiteral("sec\"ret\\pass");
const QString scriptedPassword = QStringLiteral("p\"w\\d");

constexpr int inWindow = 250;
constexpr int old = 5;

QByteArray message(int n)
{
    return QStringLiteral("From: Sender %1 <s%1@example.com>\r\nSubject: message %1\r\nDate: Mon, 1 Jun 2026 "
                          "10:00:00 +0000\r\nMessage-ID: <m%1@example.com>\r\n\r\nBody of message %1.\r\n")
        .arg(n)
        .toUtf8();
}

// What went wrong, for a failure message: empty when nothing did.
template <typename T, typename E>
QByteArray why(const std::expected<T, E>& r)
{
    return r ? QByteArray() : r.error().description().toUtf8();
}

// Open descriptors and threads of this process.
int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); }
int threads() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::Dirs).size()); }

// Resident memory: now, and the peak since the last reset.
qint64 statusKB(const char* key)
{
    const QByteArray status = TestSupport::readFile(QStringLiteral("/proc/self/status"));
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith(key)) return line.mid(qsizetype(strlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine for a while.
constexpr qint64 allocatorSlackKB = 512 * 1024;
#else
constexpr qint64 allocatorSlackKB = 0;
#endif

// The cache folder's files and their bytes.
QMap<QString, QByteArray> folderContents(const QString& dir)
{
    QMap<QString, QByteArray> out;
    for (const QString& name : QDir(dir).entryList(QDir::Files)) out.insert(name, TestSupport::readFile(dir + u'/' + name));
    return out;
}

// The live transport, keeping each answer it gives by its tag.
class RecordingTransport : public IMAPTransport {
public:
    explicit RecordingTransport(IMAPTransport& inner) : m_inner(inner) {}
    QHash<QByteArray, QByteArray> answers;
    Result<void> connect() override { return m_inner.connect(); }
    Result<void> send(const QByteArray& line) override { return m_inner.send(line); }
    using IMAPTransport::readResponse;
    Result<QByteArray> readResponse(const QByteArray& tag, const IMAPAnswerScanner::LiteralSink& sink) override
    {
        auto r = m_inner.readResponse(tag, sink);
        if (r) answers.insert(tag, *r);
        return r;
    }
    void close() override { m_inner.close(); }

private:
    IMAPTransport& m_inner;
};

} // namespace

class TestIMAPReader : public QObject {
    Q_OBJECT

    std::optional<Authority> m_authority;
    std::optional<Authority> m_other;
    std::unique_ptr<Dovecot> m_dovecot;
    std::unique_ptr<ScriptedIMAP> m_scripted;

    LiveIMAPTransport::Options trusting(const Authority& a, int deadlineMs = 30000) const
    {
        LiveIMAPTransport::Options o;
        o.extraAuthorities = a.certificates();
        o.deadline = std::chrono::milliseconds(deadlineMs);
        return o;
    }

    std::expected<QList<EmailRecord>, EmailReaderError> fetch(quint16 port, const QString& password,
                                                              LiveIMAPTransport::Options options)
    {
        LiveIMAPTransport transport(QStringLiteral("127.0.0.1"), port, std::move(options));
        EmailReader reader(transport, user, password);
        return reader.fetchRecent();
    }

    std::expected<QList<EmailRecord>, EmailReaderError> fetchDovecot(int deadlineMs = 30000)
    {
        return fetch(m_dovecot->port(), dovecotPassword, trusting(*m_authority, deadlineMs));
    }

    std::expected<QList<EmailRecord>, EmailReaderError> fetchScripted(const QString& scenario, int deadlineMs = 30000)
    {
        m_scripted->setScenario(scenario);
        return fetch(m_scripted->port(), scriptedPassword, trusting(*m_authority, deadlineMs));
    }

private slots:
    void initTestCase()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("authorities"));
        m_authority = makeAuthority(dir, QStringLiteral("trusted"));
        m_other = makeAuthority(dir, QStringLiteral("other"));
        QVERIFY2(m_authority && m_other, "openssl could not make the test authorities");

        m_scripted = std::make_unique<ScriptedIMAP>(TestSupport::makeTempDir(QStringLiteral("scripted")), user,
                                                    scriptedPassword);
        // Connections may last long: the big mailbox takes its time under the sanitizers.
        QVERIFY2(m_scripted->start(*m_authority, 300), "the scripted IMAP server did not start");

        if (!Dovecot::available()) QSKIP("dovecot-imapd is not installed");
        m_dovecot = std::make_unique<Dovecot>(user, dovecotPassword);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Five messages from before the 90 days sit among the first ones;
        // the rest arrived over the last days, in mailbox order.
        int index = 0;
        for (int n = 1; n <= inWindow; ++n) {
            if (n % 10 == 1 && n / 10 < old)
                QVERIFY(m_dovecot->addMessage(index++, "Subject: too old\r\n\r\nold\r\n", now - 100 * 86400));
            QVERIFY(m_dovecot->addMessage(index++, message(n), now - (inWindow - n) * 600 - 60));
        }
        QVERIFY2(m_dovecot->start(*m_authority), qPrintable(m_dovecot->logText()));
    }

    void cleanupTestCase()
    {
        m_dovecot.reset();
        m_scripted.reset();
    }

    // MARK: Dovecot

    void fetchesTheLast200InServerOrderWithoutMarkingThemRead()
    {
        if (!m_dovecot) QSKIP("no Dovecot");
        const auto got = fetchDovecot();
        QVERIFY2(got.has_value(), why(got).constData());
        QCOMPARE(got->size(), 200);
        for (int i = 0; i < 200; ++i) {
            const EmailRecord& r = got->at(i);
            const int n = inWindow - 200 + 1 + i;
            QCOMPARE(r.id, QString::number(i + 1));
            QCOMPARE(r.subject, QStringLiteral("message %1").arg(n));
            QCOMPARE(r.from, QStringLiteral("Sender %1 <s%1@example.com>").arg(n));
            QCOMPARE(r.body, QStringLiteral("Body of message %1.").arg(n));
            QCOMPARE(r.messageID, std::optional<QString>(QStringLiteral("<m%1@example.com>").arg(n)));
        }
        const auto flags = m_dovecot->flags();
        QVERIFY(flags.has_value());
        QCOMPARE(flags->size(), inWindow + old);
        for (const QString& f : *flags) QVERIFY2(!f.contains(QStringLiteral("\\Seen")), qPrintable(f));
    }

    void theCacheIsWrittenFromRealMail()
    {
        if (!m_dovecot) QSKIP("no Dovecot");
        const QString dir = TestSupport::makeTempDir(QStringLiteral("cache")) + QStringLiteral("/email-cache");
        EmailCache cache(dir, 600, {}, [this] { return fetchDovecot(); });
        const auto refreshed = cache.refresh();
        QVERIFY2(refreshed.has_value(), why(refreshed).constData());
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 201);
        const QByteArray last = TestSupport::readFile(dir + QStringLiteral("/email-199.md"));
        QCOMPARE(last, QByteArray("From: Sender 250 <s250@example.com>\nSubject: message 250\nDate: Mon, 1 Jun 2026 "
                                  "10:00:00 +0000\nMessage-ID: <m250@example.com>\n\nBody of message 250.\n"));
        QVERIFY(TestSupport::readFile(dir + QStringLiteral("/index.md"))
                    .endsWith("- Mon, 1 Jun 2026 10:00:00 +0000 · Sender 250 <s250@example.com> · message 250 · Body of "
                              "message 250. → email-199.md\n"));
    }

    void aWrongPasswordIsALoginError()
    {
        if (!m_dovecot) QSKIP("no Dovecot");
        const auto got = fetch(m_dovecot->port(), QStringLiteral("wrong"), trusting(*m_authority));
        QVERIFY(!got);
        QCOMPARE(got.error().kind, EmailReaderError::Kind::login);
        QVERIFY2(got.error().text.contains(QStringLiteral("a1 NO")), qPrintable(got.error().text));
        QVERIFY(!got.error().text.contains(QStringLiteral("wrong")));
    }

    // Only the system's authorities and the one given are trusted; a server
    // certificate from any other fails the connection, and the cache keeps
    // what it had.
    void aCertificateFromAnotherAuthorityFails()
    {
        if (!m_dovecot) QSKIP("no Dovecot");
        const QString dir = TestSupport::makeTempDir(QStringLiteral("cache")) + QStringLiteral("/email-cache");
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/index.md"), "# Recent email (read-only)\n\nkept\n"));
        for (const LiveIMAPTransport::Options& options : {trusting(*m_other), LiveIMAPTransport::Options()}) {
            EmailCache cache(dir, 600, {}, [&] { return fetch(m_dovecot->port(), dovecotPassword, options); });
            const auto refreshed = cache.refresh();
            QVERIFY(!refreshed);
            QCOMPARE(refreshed.error().kind, EmailCacheError::Kind::fetch);
            QCOMPARE(refreshed.error().fetchError.kind, EmailReaderError::Kind::network);
            QVERIFY(!refreshed.error().fetchError.text.isEmpty());
            QVERIFY(!cache.lastRefresh());
        }
        QCOMPARE(folderContents(dir).keys(), QStringList{"index.md"});
        QCOMPARE(TestSupport::readFile(dir + QStringLiteral("/index.md")), QByteArray("# Recent email (read-only)\n\nkept\n"));
    }

    // MARK: the scripted server

    void failures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("text");
        QTest::newRow("no TLS, no greeting") << QStringLiteral("mute") << QStringLiteral("greeting timeout");
        QTest::newRow("TLS, then no greeting") << QStringLiteral("silent") << QStringLiteral("greeting timeout");
        QTest::newRow("an answer that stalls") << QStringLiteral("stall") << QStringLiteral("read timeout");
        QTest::newRow("a close in the middle of an answer") << QStringLiteral("close") << QStringLiteral("connection closed");
        QTest::newRow("EXAMINE refused") << QStringLiteral("examine-no") << QStringLiteral("a2 NO Mailbox is locked");
    }

    // A short deadline bounds every wait; each failure leaves the cache as it was.
    void failures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, text);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("cache")) + QStringLiteral("/email-cache");
        QString current = QStringLiteral("normal");
        // Only a refresh that is to end by its deadline gets a short one: a
        // server that answers is given all the time a busy machine needs.
        const bool timesOut = text.endsWith(QLatin1String("timeout"));
        int deadlineMs = 120000;
        QList<QByteArray> answered; // the tags the last refresh got answers to
        EmailCache cache(dir, 600, {}, [&] {
            m_scripted->setScenario(current);
            LiveIMAPTransport live(QStringLiteral("127.0.0.1"), m_scripted->port(),
                                   trusting(*m_authority, current == scenario ? deadlineMs : 120000));
            RecordingTransport transport(live);
            EmailReader reader(transport, user, scriptedPassword);
            auto got = reader.fetchRecent();
            answered = transport.answers.keys();
            return got;
        });
        QVERIFY(cache.refresh().has_value());
        const auto before = folderContents(dir);
        QCOMPARE(before.size(), 4);
        const auto stamp = cache.lastRefresh();

        current = scenario;
        std::optional<std::expected<void, EmailCacheError>> refreshed;
        if (timesOut) {
            // An answer that stalls does so in the FETCH: the commands before
            // it must have been answered within the short deadline.
            EventWaits::growingTimeout(400, [&](int ms) {
                deadlineMs = ms;
                refreshed = cache.refresh();
                return text != QLatin1String("read timeout") || answered.contains("a3");
            });
        } else {
            refreshed = cache.refresh();
        }
        QVERIFY(!*refreshed);
        // A wait the deadline did not bound would end with the server's
        // close instead, much later and with another reason.
        QCOMPARE(refreshed->error().fetchError, EmailReaderError::badResponse(text));
        QCOMPARE(folderContents(dir), before);
        QCOMPARE(cache.lastRefresh(), stamp);
    }

    void awkwardAnswers_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("secondSubject");
        QTest::addColumn<QString>("secondBody");
        QTest::newRow("{n+} literals") << QStringLiteral("plus-literals") << QStringLiteral("second")
                                       << QStringLiteral("Plain second body.");
        // The body is read in the charset it declares; a raw 8-bit header
        // (no encoded word) is read as UTF-8.
        QTest::newRow("8-bit Latin-1 message") << QStringLiteral("latin1") << QStringLiteral("caf\uFFFD")
                                               << QStringLiteral("na\u00EFve r\u00E9sum\u00E9");
        QTest::newRow("a tagged OK inside a body")
            << QStringLiteral("ok-in-literal") << QStringLiteral("tricky")
            << QStringLiteral("Quoting a server:\na4 OK Fetch completed\nand more after it.");
    }

    void awkwardAnswers()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, secondSubject);
        QFETCH(QString, secondBody);
        const auto got = fetchScripted(scenario, 5000);
        QVERIFY2(got.has_value(), why(got).constData());
        QCOMPARE(got->size(), 3);
        QCOMPARE(got->at(0).subject, QStringLiteral("first"));
        QCOMPARE(got->at(0).messageID, std::optional<QString>(QStringLiteral("<first@example.com>")));
        QCOMPARE(got->at(1).id, QStringLiteral("2"));
        QCOMPARE(got->at(1).subject, secondSubject);
        QCOMPARE(got->at(1).body, secondBody);
        QCOMPARE(got->at(2).body, QStringLiteral("Third body."));
    }

    void hostileServersAreBounded_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("growthKB"); // the most the peak may grow
        QTest::addColumn<int>("deadlineMs");
        // Read through until the deadline: bytes keep coming, nothing is kept.
        QTest::newRow("a literal announced as 4 GB") << QStringLiteral("huge-literal") << QStringLiteral("read timeout")
                                                     << qint64(48 * 1024) << 4000;
        // Ended by a bound, long before a generous deadline.
        QTest::newRow("an answer line that never ends")
            << QStringLiteral("endless-line") << IMAPAnswerScanner::lineTooLong(64 * 1024) << qint64(48 * 1024) << 120000;
        QTest::newRow("short lines that never end") << QStringLiteral("endless-lines")
                                                    << IMAPAnswerScanner::answerTooLarge(64 * 1024 * 1024)
                                                    << qint64(256 * 1024) << 120000;
        QTest::newRow("a SEARCH line that never ends")
            << QStringLiteral("endless-search") << IMAPAnswerScanner::searchLineTooLong(64 * 1024 * 1024)
            << qint64(48 * 1024) << 120000;
        QTest::newRow("a greeting that never ends")
            << QStringLiteral("long-greeting") << IMAPAnswerScanner::lineTooLong(64 * 1024) << qint64(48 * 1024) << 120000;
    }

    // Servers that send without end: what is kept stays within its bounds,
    // the refresh ends with an error and the cache keeps its mail.
    void hostileServersAreBounded()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, text);
        QFETCH(qint64, growthKB);
        QFETCH(int, deadlineMs);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("cache")) + QStringLiteral("/email-cache");
        QString current = QStringLiteral("normal");
        EmailCache cache(dir, 600, {}, [&] { return fetchScripted(current, current == scenario ? deadlineMs : 120000); });
        QVERIFY(cache.refresh().has_value());
        const auto before = folderContents(dir);

        current = scenario;
        ::malloc_trim(0);
        const qint64 rss = statusKB("VmRSS:");
        resetPeak();
        const auto refreshed = cache.refresh();
        const qint64 peak = statusKB("VmHWM:");
        QVERIFY(!refreshed);
        QVERIFY2(refreshed.error().fetchError == EmailReaderError::badResponse(text),
                 qPrintable(refreshed.error().description()));
        QVERIFY2(peak - rss < growthKB + allocatorSlackKB,
                 qPrintable(QStringLiteral("resident memory grew by %1 KB").arg(peak - rss)));
        QCOMPARE(folderContents(dir), before);
    }

    // A busy mailbox: SEARCH finds 50,000 messages, one answer line of about
    // 290 KB. The server refuses any FETCH but that of the last 200; the
    // answer the reader keeps of the SEARCH holds only those numbers.
    void aBusyInboxIsRead()
    {
        m_scripted->setScenario(QStringLiteral("busy-inbox"));
        LiveIMAPTransport live(QStringLiteral("127.0.0.1"), m_scripted->port(), trusting(*m_authority));
        RecordingTransport transport(live);
        EmailReader reader(transport, user, scriptedPassword);
        const auto got = reader.fetchRecent();
        QVERIFY2(got.has_value(), why(got).constData());
        QCOMPARE(got->size(), 200);
        for (int i = 0; i < 200; ++i) QCOMPARE(got->at(i).subject, QStringLiteral("message %1").arg(49801 + i));
        const QByteArray search = transport.answers.value("a3");
        QVERIFY2(search.size() < 4096, qPrintable(QString::number(search.size())));
        QCOMPARE(EmailParsing::parseSearchUIDs(QString::fromUtf8(search)).size(), 200);
    }

    // The same from Dovecot, with 50,000 short messages of the last days.
    void aBusyDovecotInboxIsRead()
    {
        if (!Dovecot::available()) QSKIP("dovecot-imapd is not installed");
        constexpr int busy = 50000;
        Dovecot dovecot(user, dovecotPassword);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (int n = 1; n <= busy; ++n) {
            const QByteArray raw = "Subject: message " + QByteArray::number(n) + "\r\n\r\nBody.\r\n";
            QVERIFY(dovecot.addMessage(n, raw, now - qint64(busy - n) * 60 - 60));
        }
        QVERIFY2(dovecot.start(*m_authority), qPrintable(dovecot.logText()));
        // Its first SEARCH reads every message's date: minutes on a busy machine.
        LiveIMAPTransport live(QStringLiteral("127.0.0.1"), dovecot.port(), trusting(*m_authority, 600000));
        RecordingTransport transport(live);
        EmailReader reader(transport, user, dovecotPassword);
        const auto got = reader.fetchRecent();
        QVERIFY2(got.has_value(), why(got).constData());
        QCOMPARE(got->size(), 200);
        for (int i = 0; i < 200; ++i) QCOMPARE(got->at(i).subject, QStringLiteral("message %1").arg(busy - 199 + i));
        QVERIFY(transport.answers.value("a3").size() < 4096);
    }

    // 200 messages each with a 20 MB attachment: 4 GB read through, every
    // message's text kept, little memory.
    void aMailboxOfLargeAttachmentsRefreshesWhole()
    {
        ::malloc_trim(0);
        const qint64 rss = statusKB("VmRSS:");
        resetPeak();
        QElapsedTimer clock;
        clock.start();
        const auto got = fetchScripted(QStringLiteral("attachments"), 600000);
        const qint64 peak = statusKB("VmHWM:");
        QVERIFY2(got.has_value(), why(got).constData());
        qInfo("200 messages of 20 MB read in %.1f s, peak resident growth %lld MB", double(clock.elapsed()) / 1000,
              (peak - rss) / 1024);
        QCOMPARE(got->size(), 200);
        for (int n = 1; n <= 200; ++n) {
            QCOMPARE(got->at(n - 1).subject, QStringLiteral("report %1").arg(n));
            QCOMPARE(got->at(n - 1).body, QStringLiteral("Report %1 attached.").arg(n));
        }
        QVERIFY2(peak - rss < 64 * 1024 + allocatorSlackKB, qPrintable(QStringLiteral("grew by %1 KB").arg(peak - rss)));
    }

    void theLoginLineIsQuoted()
    {
        const int before = int(m_scripted->log().size());
        QVERIFY(fetchScripted(QStringLiteral("normal")).has_value());
        const QStringList log = m_scripted->log().mid(before);
        QCOMPARE(log, (QStringList{"connection", "a1 LOGIN \"me@test.example\" \"p\\\"w\\\\d\""}));

        // A line break in the password is refused before anything is sent.
        const auto refused = fetch(m_scripted->port(), QStringLiteral("p\r\na2 DELETE INBOX"), trusting(*m_authority));
        QVERIFY(!refused);
        QCOMPARE(refused.error().kind, EmailReaderError::Kind::login);
        QCOMPARE(m_scripted->log().size(), before + 2);
    }

    // MARK: staying power

    // Refreshes one after another, good and failing, leave no socket or
    // worker thread behind, and after each failure the cache holds the last
    // good refresh.
    void manyRefreshesLeaveNothingBehind()
    {
        // On a memory file system when there is one: each refresh makes 201
        // files durably, and what is looked at here is what stays open.
        QTemporaryDir shm(QStringLiteral("/dev/shm/corvanta-email-XXXXXX"));
        const QString dir = (shm.isValid() ? shm.path() : TestSupport::makeTempDir(QStringLiteral("cache")))
            + QStringLiteral("/email-cache");
        // Warm up what the TLS layer loads once per process.
        QVERIFY(fetchScripted(QStringLiteral("normal")).has_value());
        const int fds = openDescriptors();
        const int threadCount = threads();

        QString scenario;
        bool useDovecot = false;
        const QStringList failing{"silent", "stall", "close", "examine-no", "mute"};
        // Failing rounds wait out a short deadline; good ones get a long one,
        // since a TLS handshake under the sanitizers on a busy machine can
        // itself take longer than the short deadline.
        EmailCache cache(dir, 600, {}, [&]() -> std::expected<QList<EmailRecord>, EmailReaderError> {
            if (useDovecot) return fetchDovecot(120000);
            return fetchScripted(scenario, failing.contains(scenario) ? 250 : 120000);
        });
        const QStringList cycle{"normal", "silent", "stall", "close", "examine-no", "mute", "latin1", "ok-in-literal"};
        QMap<QString, QByteArray> lastGood;
        for (int round = 0; round < 100; ++round) {
            useDovecot = round % 2 == 1 && m_dovecot;
            scenario = cycle[(round / 2) % cycle.size()];
            const auto refreshed = cache.refresh();
            const bool shouldFail = !useDovecot && failing.contains(scenario);
            QVERIFY2(refreshed.has_value() != shouldFail,
                     qPrintable(QStringLiteral("round %1 (%2): %3")
                                    .arg(round)
                                    .arg(useDovecot ? QStringLiteral("dovecot") : scenario, QString::fromUtf8(why(refreshed)))));
            if (refreshed) lastGood = folderContents(dir);
            QCOMPARE(folderContents(dir), lastGood);
        }
        QTRY_COMPARE(threads(), threadCount);
        QTRY_COMPARE(openDescriptors(), fds);
    }
};

QTEST_GUILESS_MAIN(TestIMAPReader)
#include "tst_imapreader.moc"
