// Phones (`ws` clients) reach the assistant through the real server and
// bridge: questions with the fake claude, the vault's inbox, reactions and
// ingests in a real repository with an origin, email drafts and sending to
// the smtp-server peer with the mailbox read from the scripted IMAP server,
// desktop-control tasks, previews through the fake tailscale, push
// registrations, and what a closing connection ends.

#include "PhoneClients.h"
#include "../assistant/AssistantTestSupport.h"
#include "common/FakeTailscale.h"
#include "fakes/smtp/SMTPServers.h"

#include "assistant/mail/EmailCredentials.h"
#include "assistant/control/ControlGrants.h"
#include "assistant/control/MacControlMCPRegistration.h"
#include "model/BrowserMCPRegistration.h"
#include "platform/QuitTasks.h"
#include "assistant/mail/MailFailure.h"
#include "assistant/control/MacControlMCPServer.h"
#include "assistant/mail/LiveIMAPTransport.h"
#include "assistant/mail/LiveSMTPTransport.h"
#include "model/RemotePairing.h"
#include "model/SerialQueue.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/ConnectionSession.h"
#include "remote/RemoteConnections.h"
#include "remote/RemoteServer.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "platform/QuitTasks.h"
#include "remote/RemoteSessionBridge.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <ctime>
#include <utime.h>

using namespace AssistantTestSupport;

namespace {

QByteArray frame(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QJsonObject parsed(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

const QString kAddress = QStringLiteral("owner@example.com");
const QString kPassword = QStringLiteral("app-pass-1234");
const QString kNotGranted =
    QStringLiteral("screen control is not granted on this computer: grant it in the Control window on the computer");

// Warnings from any thread, kept for the test to read.
QMutex g_logLock;
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

void keepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg) {
        QMutexLocker locked(&g_logLock);
        g_warnings << text;
    }
    if (g_previousHandler) g_previousHandler(type, context, text);
}

QStringList warnings()
{
    QMutexLocker locked(&g_logLock);
    return g_warnings;
}

// Sets the file's modification time `secs` into the past.
bool age(const QString& path, qint64 secs)
{
    const time_t when = ::time(nullptr) - secs;
    const struct utimbuf times{when, when};
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

UserDefaults& defaults() { return UserDefaults::standard(); }

} // namespace

class TestPhoneAssistant : public QObject {
    Q_OBJECT

    QString m_root;
    QString m_vault;
    QString m_origin;
    QString m_claudeLog; // one "args:" line per start of the fake
    QString m_dump;      // the last job's arguments, environment and folder
    std::atomic<double> m_now{1'800'000'000.0};
    std::chrono::milliseconds m_imapDeadline{20000};

    std::unique_ptr<FakeTailscale> m_tailscale;
    std::unique_ptr<RemoteSessionBridge> m_bridge;
    // The next bridge's compose controller, when a test sets one.
    std::unique_ptr<IvraComposeController> m_nextCompose;
    std::unique_ptr<RemotePairing> m_pairing;
    std::unique_ptr<RemoteServer> m_server;
    std::unique_ptr<PhoneClients> m_phones;
    QString m_token;

    // The mail servers, started by the tests that need them.
    std::optional<MailServers::Authority> m_authority;
    std::unique_ptr<MailServers::ScriptedIMAP> m_imap;
    std::unique_ptr<SMTPServers::PeerSMTP> m_smtp;

    void setJobVariable(const char* name, const QString& value) { qputenv(name, value.toUtf8()); }

    // The bridge over a fresh server; the question's controller takes the
    // job environment of this moment.
    void startBridge()
    {
        AssistantDependencies parts;
        auto store = std::make_unique<UserDefaultsTokenStore>(defaults(), QStringLiteral("emailAppPassword"));
        parts.emailCreds = std::make_unique<EmailCredentials>(defaults(), std::move(store), false);
        parts.emailClock = [this] { return m_now.load(); };
        parts.controlPort = 0;
        if (m_nextCompose) parts.compose = std::move(m_nextCompose);
        const auto certificates = m_authority ? m_authority->certificates() : QList<QSslCertificate>();
        const quint16 imapPort = m_imap ? m_imap->port() : 1;
        const std::chrono::milliseconds imapDeadline = m_imapDeadline;
        const quint16 smtpPort = m_smtp ? m_smtp->port() : 1;
        parts.imapTransport = [certificates, imapPort, imapDeadline] {
            LiveIMAPTransport::Options o;
            o.extraAuthorities = certificates;
            o.deadline = imapDeadline;
            return std::make_unique<LiveIMAPTransport>(QStringLiteral("127.0.0.1"), imapPort, o);
        };
        parts.smtpTransport = [certificates, smtpPort] {
            LiveSMTPTransport::Options o;
            o.extraAuthorities = certificates;
            return std::make_unique<LiveSMTPTransport>(QStringLiteral("127.0.0.1"), smtpPort, o);
        };
        TailscaleServe::Options ts = TailscaleServe::Options::onlyAt({m_tailscale->path()});
        m_bridge = std::make_unique<RemoteSessionBridge>(
            nullptr, PreviewController::live(TailscaleServe(ts), std::make_shared<SerialQueue>(QStringLiteral("p"))),
            std::move(parts));
        auto pairingStore = std::make_shared<UserDefaultsTokenStore>(defaults(), QStringLiteral("pairing"));
        m_pairing = std::make_unique<RemotePairing>(pairingStore, nullptr, QString());
        m_token = m_pairing->ensureToken().value_or(QString());
        m_server = std::make_unique<RemoteServer>(m_bridge.get(), m_pairing.get(), QStringLiteral("devbox"), 0);
        bool started = false;
        m_server->start([&](RemoteServer::StartResult r) { started = r.has_value(); });
        QVERIFY(started);
        withoutMarker([&] { m_phones = std::make_unique<PhoneClients>(); });
    }

    // Helpers started here do not carry the jobs' marker, so they never
    // pass for a job that is left.
    static void withoutMarker(const std::function<void()>& fn)
    {
        const QByteArray marker = qgetenv("FAKE_TEST_MARKER");
        qunsetenv("FAKE_TEST_MARKER");
        fn();
        qputenv("FAKE_TEST_MARKER", marker);
    }

    bool pair(const QString& c)
    {
        m_phones->open(c, m_server->listeningPort());
        if (!m_phones->opened(c)) return false;
        m_phones->send(c, frame({{"t", "pair"}, {"token", m_token}}));
        return m_phones->waitMessages(c, 2, 20000).size() == 2;
    }

    void send(const QString& c, const QJsonObject& o) { m_phones->send(c, frame(o)); }

    // The frames of tag t that phone c received so far.
    QList<QJsonObject> framesOf(const QString& c, const QString& t) const
    {
        QList<QJsonObject> out;
        for (const QByteArray& m : m_phones->messages(c)) {
            const QJsonObject o = parsed(m);
            if (o["t"].toString() == t) out << o;
        }
        return out;
    }
    // Waits for the n-th frame of tag t (1 = the first).
    QJsonObject waitFrame(const QString& c, const QString& t, int n = 1, int ms = 60000)
    {
        PhoneClients::waitFor(ms, [&] { return framesOf(c, t).size() >= n; });
        return framesOf(c, t).value(n - 1);
    }

    // Until the ingest's proposal reaches phone c, it asks for the inbox
    // every 100 ms, as a phone's pings; the slowest answer in ms, timed by
    // the phone, or -1 when the proposal or an answer did not come. A long
    // proposal goes to a file (whose name its event holds), so that the
    // test's own reading of it does not hold up the answers.
    qint64 pingingUntilProposal(const QString& c)
    {
        m_phones->command({{"op", "saveLarge"}, {"c", c}, {"dir", m_root}, {"over", 65536}});
        m_phones->command({{"op", "pings"}, {"c", c}, {"text", "{\"t\":\"listInbox\"}"}, {"answer", "{\"t\":\"inbox\""}, {"gapMs", 100}});
        const bool proposed = PhoneClients::waitFor(240000, [&] { return !proposalText(c).isEmpty(); });
        m_phones->command({{"op", "pingsStop"}, {"c", c}});
        const auto pings = m_phones->event(c, "pings", 60000);
        if (!proposed || !pings) return -1;
        const QJsonArray values = (*pings)["values"].toArray();
        if (values.isEmpty() || values.size() != (*pings)["sent"].toInt()) return -1;
        double slowest = 0;
        for (const QJsonValue& v : values) slowest = std::max(slowest, v.toDouble());
        return qint64(slowest);
    }
    // The text of the ingestProposal frame phone c received, read from its file when it is long.
    QByteArray proposalText(const QString& c) const
    {
        for (const QJsonObject& e : m_phones->events()) {
            if (e["c"].toString() != c || e["ev"].toString() != "msg") continue;
            if (e["text"].toString().startsWith("{\"t\":\"ingestProposal\"")) return e["text"].toString().toUtf8();
            if (e["head"].toString().startsWith("{\"t\":\"ingestProposal\"")) return TestSupport::readFile(e["file"].toString());
        }
        return {};
    }

    int claudeStarts() const
    {
        return int(QString::fromUtf8(TestSupport::readFile(m_claudeLog)).count(QStringLiteral("args:")));
    }
    QStringList dumpedArgs() const { return nulList(TestSupport::readFile(m_dump + QStringLiteral("/args"))); }
    QString dumpedCwd() const { return QString::fromUtf8(TestSupport::readFile(m_dump + QStringLiteral("/cwd"))).trimmed(); }

    void switchEmail(bool on, const QString& address = kAddress, const QString& password = kPassword)
    {
        defaults().set(QStringLiteral("emailEnabled"), on);
        defaults().set(QStringLiteral("emailAddress"), address);
        defaults().set(QStringLiteral("emailAppPassword"), password);
    }

    bool startMailServers()
    {
        if (!SMTPServers::PeerSMTP::installed()) return false;
        m_authority = MailServers::makeAuthority(m_root + QStringLiteral("/ca"), QStringLiteral("mail"));
        if (!m_authority) return false;
        m_imap = std::make_unique<MailServers::ScriptedIMAP>(m_root + QStringLiteral("/imap"), kAddress, kPassword);
        QDir().mkpath(m_root + QStringLiteral("/smtp"));
        m_smtp = std::make_unique<SMTPServers::PeerSMTP>(m_root + QStringLiteral("/smtp"), kAddress, kPassword);
        bool started = false;
        withoutMarker([&] { started = m_imap->start(*m_authority, 5) && m_smtp->start(*m_authority); });
        return started;
    }

    int imapConnections() const { return int(m_imap->log().count(QStringLiteral("connection"))); }

    // A draft the fake claude writes into the draft's folder.
    QString draftEdits(const QByteArray& text)
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("edits"));
        if (!text.isEmpty()) TestSupport::writeFile(dir + QStringLiteral("/draft.md"), text);
        return dir;
    }

    QString outbox(const QUuid& id) const
    {
        return QDir::homePath() + QStringLiteral("/.corvanta/email-outbox/") + idText(id);
    }

    // Phone A's control task, whose program runs until it is stopped; a null
    // id when it did not start.
    QUuid startHangingControl(QByteArray* marker)
    {
        setJobVariable("FAKE_CLAUDE_SCENARIO", QStringLiteral("hang"));
        startBridge();
        if (!pair("A")) return {};
        *marker = mark(QStringLiteral("control"));
        const QUuid task = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Open the calendar"}});
        if (!QTest::qWaitFor([&] { return !processesMentioning(*marker).isEmpty(); }, 60000)) return {};
        return task;
    }

    // A marker in the next jobs' environment, to find their processes.
    // Every marker starts with jobPrefix(): suites running side by side
    // each see only their own jobs.
    static QByteArray jobPrefix() { return "job" + QByteArray::number(qint64(::getpid())) + '-'; }
    QByteArray mark(const QString& name)
    {
        const QByteArray marker =
            jobPrefix() + name.toUtf8() + '-' + QUuid::createUuid().toString(QUuid::Id128).left(10).toUtf8();
        qputenv("FAKE_TEST_MARKER", marker);
        return marker;
    }

private slots:
    void initTestCase()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        g_previousHandler = qInstallMessageHandler(keepWarnings);
        // Ingest worktrees go below the temporary folder: this run's own.
        const QString tmp = TestSupport::makeTempDir(QStringLiteral("tmp"));
        qputenv("TMPDIR", tmp.toUtf8());
        // The fake claude is found on the search path, as a real one installed there would be.
        qputenv("PATH", (TestSupport::fakesDir() + u':' + qEnvironmentVariable("PATH")).toUtf8());
        TestSupport::writeFile(QDir::homePath() + "/.gitconfig",
                               "[user]\n\tname = Vault Owner\n\temail = owner@example.invalid\n"
                               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
        // What an application started from a claude session would carry.
        for (const char* name : {"CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_ENTRYPOINT",
                                 "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
            qputenv(name, "inherited");
    }

    void init()
    {
        m_root = TestSupport::makeTempDir(QStringLiteral("assistant"));
        m_vault = m_root + QStringLiteral("/vault");
        m_origin = m_root + QStringLiteral("/origin.git");
        QCOMPARE(TestSupport::git(m_root, {"init", "-q", "--bare", "-b", "main", m_origin}), 0);
        QCOMPARE(TestSupport::git(m_root, {"init", "-q", "-b", "main", m_vault}), 0);
        TestSupport::writeFile(m_vault + "/AGENTS.md", "# Rules\n");
        TestSupport::writeFile(m_vault + "/people.md", "# People\n");
        QCOMPARE(TestSupport::git(m_vault, {"add", "-A"}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"commit", "-q", "-m", "start"}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"remote", "add", "origin", m_origin}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"push", "-q", "origin", "main"}), 0);
        defaults().set(QStringLiteral("ivraVaultPath"), m_vault);
        switchEmail(false);

        // Jobs with file tools are confined: the program's own state folder
        // is where the fake can still write what it saw.
        const QString state = QDir::homePath() + QStringLiteral("/.claude/") + QFileInfo(m_root).fileName();
        QDir().mkpath(state);
        m_claudeLog = state + QStringLiteral("/claude.log");
        m_dump = state + QStringLiteral("/dump");
        setJobVariable("FAKE_CLAUDE_LOG", m_claudeLog);
        setJobVariable("FAKE_CLAUDE_DUMP", m_dump);
        QByteArray answer = TestSupport::readFile(stream(QStringLiteral("answer.jsonl")));
        answer.replace("VAULT", m_vault.toUtf8());
        TestSupport::writeFile(m_root + QStringLiteral("/answer.jsonl"), answer);
        setJobVariable("FAKE_CLAUDE_STREAM", m_root + QStringLiteral("/answer.jsonl"));
        qunsetenv("FAKE_CLAUDE_SCENARIO");
        qunsetenv("FAKE_CLAUDE_EDITS");
        qunsetenv("FAKE_CLAUDE_MCP_CALLS");
        mark(QStringLiteral("any"));
        // The user granted control in the Control pane.
        ControlGrants::setScreenRecording(defaults(), true);
        ControlGrants::setAccessibility(defaults(), true);
        m_tailscale = std::make_unique<FakeTailscale>();
        m_now = 1'800'000'000.0;
        m_imapDeadline = std::chrono::seconds(20);
    }

    void cleanup()
    {
        m_phones.reset();
        m_server.reset();
        m_pairing.reset();
        m_bridge.reset();
        m_imap.reset();
        m_smtp.reset();
        m_authority.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(jobPrefix()).isEmpty(), 60000);
        m_tailscale.reset();
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    // Without a vault nothing runs and nothing is created.
    void noVault()
    {
        defaults().remove(QStringLiteral("ivraVaultPath"));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "query"}, {"id", idText(id)}, {"text", "Who is Ann?"}});
        const QJsonObject done = waitFrame("A", "queryDone");
        QCOMPARE(done["id"].toString(), idText(id));
        QCOMPARE(done["ok"].toBool(), false);
        QCOMPARE(done["error"].toString(), QStringLiteral("wiki vault not found"));
        QCOMPARE(done["citations"].toArray().size(), 0);
        send("A", {{"t", "react"}, {"emoji", "👍"}, {"question", "Who is Ann?"}});
        send("A", {{"t", "listInbox"}});
        QCOMPARE(waitFrame("A", "inbox")["items"].toArray().size(), 0);
        QCOMPARE(claudeStarts(), 0);
        QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/code/wiki")));
        QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/code")));
    }

    // A question streams its answer under the phone's id; the job runs in
    // the vault without email and without the inherited claude variables.
    void questionReactionAndInbox()
    {
        TestSupport::writeFile(m_vault + "/raw/old.md", "old\n");
        TestSupport::writeFile(m_vault + "/raw/new.md", "newer capture\n");
        QFile old(m_vault + "/raw/old.md");
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
        old.close();
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "query"}, {"id", idText(id)}, {"text", "Who is Ann?"}});
        const QJsonObject done = waitFrame("A", "queryDone");
        QCOMPARE(done["ok"].toBool(), true);
        QCOMPARE(done["id"].toString(), idText(id));
        QCOMPARE(done["citations"].toArray(), QJsonArray({"people/ann.md"}));
        QCOMPARE(done["ivraReaction"].toString(), QStringLiteral("👍"));
        QString text;
        for (const QJsonObject& chunk : framesOf("A", "queryChunk")) {
            QCOMPARE(chunk["id"].toString(), idText(id));
            text += chunk["text"].toString();
        }
        QCOMPARE(text, QStringLiteral("Ann works at Acme."));
        QCOMPARE(framesOf("A", "queryDone").size(), 1);
        // The last frame about the question is its end.
        QCOMPARE(parsed(m_phones->messages("A").last())["t"].toString(), QStringLiteral("queryDone"));

        QCOMPARE(dumpedCwd(), m_vault);
        const QStringList args = dumpedArgs();
        QCOMPARE(args.count(QStringLiteral("--add-dir")), 1);
        QCOMPARE(args.value(args.indexOf(QStringLiteral("--add-dir")) + 1), m_vault);
        const QStringList env = nulList(TestSupport::readFile(m_dump + QStringLiteral("/env")));
        for (const QString& v : env) {
            for (const char* name : {"CLAUDE_CODE_CHILD_SESSION=", "CLAUDE_CODE_SESSION_ID=", "CLAUDE_CODE_ENTRYPOINT=",
                                     "ANTHROPIC_API_KEY=", "ANTHROPIC_AUTH_TOKEN="})
                QVERIFY2(!v.startsWith(QLatin1String(name)), qPrintable(v));
        }
        QVERIFY(std::any_of(env.cbegin(), env.cend(), [](const QString& v) { return v.startsWith("FAKE_CLAUDE_DUMP="); }));

        send("A", {{"t", "react"}, {"emoji", "👍"}, {"question", "Who is Ann?"}});
        const QString feedback = m_vault + QStringLiteral("/_system/feedback.md");
        QTRY_VERIFY_WITH_TIMEOUT(TestSupport::readFile(feedback).contains("Who is Ann?"), 30000);
        const QString line = QString::fromUtf8(TestSupport::readFile(feedback)).split(u'\n', Qt::SkipEmptyParts).last();
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^- \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] 👍 — "Who is Ann\?"$)"))
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));

        send("A", {{"t", "listInbox"}});
        const QJsonArray items = waitFrame("A", "inbox")["items"].toArray();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].toObject()["name"].toString(), QStringLiteral("new.md"));
        QCOMPARE(items[0].toObject()["size"].toInt(), 14);
        QCOMPARE(items[1].toObject()["name"].toString(), QStringLiteral("old.md"));
    }

    // Without a claude program that can run, every job tells the phone why,
    // after the text it gives for a failing program; nothing is started.
    void programThatCannotStart_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << false << "not found on the search path";
        QTest::newRow("not executable") << true << QDir::homePath() + "/.local/bin/claude is not executable";
    }
    void programThatCannotStart()
    {
        QFETCH(bool, present);
        QFETCH(QString, reason);
        // Only the search path of a system without the program.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", "/usr/bin:/bin");
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            QFile::remove(QDir::homePath() + "/.local/bin/claude");
        });
        if (present) {
            // Where the installer puts it, its mode lost on the way.
            QVERIFY(TestSupport::writeFile(QDir::homePath() + "/.local/bin/claude", "#!/bin/sh\necho ran\n"));
            QVERIFY(QFile::setPermissions(QDir::homePath() + "/.local/bin/claude",
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
        switchEmail(true);
        startBridge();
        QVERIFY(pair("A"));
        const QString why = "the claude program could not be started: " + reason;

        const QUuid question = QUuid::createUuid();
        send("A", {{"t", "query"}, {"id", idText(question)}, {"text", "Who is Ann?"}});
        const QJsonObject answered = waitFrame("A", "queryDone");
        QCOMPARE(answered["id"].toString(), idText(question));
        QCOMPARE(answered["ok"].toBool(), false);
        QCOMPARE(answered["error"].toString(), "Ivra couldn't answer that: " + why);

        send("A", {{"t", "ingest"}, {"captureId", "note.md"}});
        const QJsonObject proposal = waitFrame("A", "ingestProposal", 1, 120000);
        QCOMPARE(proposal["ok"].toBool(), false);
        QCOMPARE(proposal["error"].toString(), "job: " + why);

        const QUuid draft = QUuid::createUuid();
        send("A", {{"t", "composeEmail"}, {"id", idText(draft)}, {"instruction", "Ask Ann to lunch"}});
        const QJsonObject composed = waitFrame("A", "emailSendResult");
        QCOMPARE(composed["id"].toString(), idText(draft));
        QCOMPARE(composed["ok"].toBool(), false);
        QCOMPARE(composed["error"].toString(), "compose failed: " + why);

        const QUuid task = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Open the calendar"}});
        const QJsonObject controlled = waitFrame("A", "controlDone");
        QCOMPARE(controlled["id"].toString(), idText(task));
        QCOMPARE(controlled["ok"].toBool(), false);
        QCOMPARE(controlled["error"].toString(), "the control task exited with an error: " + why);

        QCOMPARE(claudeStarts(), 0);
        // The ingest's worktree and branch went with it.
        QByteArray trees;
        QByteArray branches;
        QCOMPARE(TestSupport::git(m_vault, {"worktree", "list", "--porcelain"}, &trees), 0);
        QCOMPARE(TestSupport::git(m_vault, {"branch", "--list", "ivra/*"}, &branches), 0);
        QCOMPARE(trees.count("worktree "), 1);
        QCOMPARE(branches, QByteArray());
    }

    // The phone's attachment must be a file it uploaded or one in the
    // vault's inbox; anything else ends the question before a process starts.
    void attachments_data()
    {
        QTest::addColumn<QString>("path"); // "UPLOADS", "VAULT" and "HOME" stand for those folders
        QTest::addColumn<QString>("reaches"); // the folder the job is given; empty: refused
        QTest::newRow("uploaded file") << "UPLOADS/S1/photo.jpg" << "UPLOADS/S1";
        QTest::newRow("vault inbox") << "VAULT/raw/note.md" << "VAULT/raw";
        QTest::newRow("through a link to the uploads") << "HOME/uplink/S1/photo.jpg" << "UPLOADS/S1";
        QTest::newRow("system file") << "/etc/passwd" << "";
        QTest::newRow("root") << "/" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("climbing out of the uploads") << "UPLOADS/S1/../../secret.txt" << "";
        QTest::newRow("relative") << "raw/note.md" << "";
        QTest::newRow("missing file") << "UPLOADS/S1/missing.jpg" << "";
        QTest::newRow("the uploads folder itself") << "UPLOADS" << "";
        QTest::newRow("link in the inbox leading out") << "VAULT/raw/escape.md" << "";
        QTest::newRow("vault file outside the inbox") << "VAULT/people.md" << "";
    }
    void attachments()
    {
        QFETCH(QString, path);
        QFETCH(QString, reaches);
        const QString uploads = QDir::homePath() + QStringLiteral("/.corvanta/uploads");
        const auto expand = [&](QString p) {
            return p.replace("UPLOADS", uploads).replace("VAULT", m_vault).replace("HOME", QDir::homePath());
        };
        TestSupport::writeFile(uploads + "/S1/photo.jpg", "jpeg bytes");
        TestSupport::writeFile(QDir::homePath() + "/.corvanta/secret.txt", "secret");
        TestSupport::writeFile(m_vault + "/raw/note.md", "note\n");
        QFile::link(QDir::homePath() + "/.corvanta/secret.txt", m_vault + "/raw/escape.md");
        QFile::link(uploads, QDir::homePath() + "/uplink");
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "query"}, {"id", idText(id)}, {"text", "What is this?"}, {"attachmentPath", expand(path)}});
        const QJsonObject done = waitFrame("A", "queryDone");
        QCOMPARE(done["id"].toString(), idText(id));
        if (reaches.isEmpty()) {
            QCOMPARE(done["ok"].toBool(), false);
            QCOMPARE(done["error"].toString(), QStringLiteral("invalid path"));
            QCOMPARE(framesOf("A", "queryChunk").size(), 0);
            QCOMPARE(claudeStarts(), 0);
            return;
        }
        QCOMPARE(done["ok"].toBool(), true);
        const QStringList args = dumpedArgs();
        const QString folder = QFileInfo(expand(reaches)).canonicalFilePath();
        QVERIFY2(args.join(u' ').contains(QStringLiteral("--add-dir ") + folder), qPrintable(args.join(u' ')));
        // The job is pointed at the resolved file.
        const QString file = QFileInfo(expand(path)).canonicalFilePath();
        QVERIFY(args.value(1).contains(file));
    }

    // With email on the question reads the mail cache, refreshed first when
    // it is older than ten minutes; a failed login is only logged.
    void emailCacheRefresh()
    {
        if (!startMailServers()) QSKIP("openssl, python3 or the smtp-server peer is missing");
        switchEmail(true, kAddress + QStringLiteral(" "));
        startBridge();
        QVERIFY(pair("A"));
        const qsizetype warnedBefore = warnings().size();
        const QString cache = QDir::homePath() + QStringLiteral("/.corvanta/email-cache");
        const auto ask = [&](int n) {
            send("A", {{"t", "query"}, {"id", idText(QUuid::createUuid())}, {"text", "Any mail from Ann?"}});
            return waitFrame("A", "queryDone", n);
        };

        QVERIFY(ask(1)["ok"].toBool());
        QCOMPARE(imapConnections(), 1);
        QVERIFY(m_imap->log().join(u'\n').contains(kAddress));
        QVERIFY(!m_imap->log().join(u'\n').contains(kAddress + QStringLiteral(" ")));
        QVERIFY(TestSupport::readFile(cache + QStringLiteral("/index.md")).contains("first"));
        QVERIFY(dumpedArgs().join(u'\n').contains(QStringLiteral("--add-dir\n") + cache));

        m_now = m_now + 600;
        QVERIFY(ask(2)["ok"].toBool());
        QCOMPARE(imapConnections(), 1);
        QVERIFY(dumpedArgs().contains(cache));

        m_now = m_now + 1;
        QVERIFY(ask(3)["ok"].toBool());
        QCOMPARE(imapConnections(), 2);

        // The password changed on the server's side: the question still gets
        // its answer from the old cache.
        defaults().set(QStringLiteral("emailAppPassword"), QStringLiteral("expired"));
        m_now = m_now + 601;
        const QJsonObject done = ask(4);
        QVERIFY(done["ok"].toBool());
        QCOMPARE(imapConnections(), 3);
        QVERIFY(dumpedArgs().contains(cache));
        QVERIFY(TestSupport::readFile(cache + QStringLiteral("/index.md")).contains("first"));
        const QStringList logged = warnings().mid(warnedBefore).filter(QStringLiteral("Ivra email refresh failed: "));
        QCOMPARE(logged.size(), 1);
        QVERIFY(logged[0].startsWith(QStringLiteral("Ivra email refresh failed: login")));
        QVERIFY(!logged[0].contains(QStringLiteral("expired")));
        // The Email pane's line.
        QCOMPARE(EmailRefreshStatus::shared().text(),
                 QStringLiteral("The mail server refused the password: NO [AUTHENTICATIONFAILED] Authentication failed."));
        // The right password again: the next reading clears it.
        defaults().set(QStringLiteral("emailAppPassword"), kPassword);
        QVERIFY(ask(5)["ok"].toBool());
        QCOMPARE(imapConnections(), 4);
        QVERIFY(EmailRefreshStatus::shared().text().isEmpty());
    }

    // Switching email off and on, or removing the password and saving it
    // again, removes the mail folder: the next question reads fresh mail,
    // however recent the last reading was. A folder that is not there is
    // never handed to the job.
    void emailOffOnAndRemoveReadFreshMail()
    {
        if (!startMailServers()) QSKIP("openssl, python3 or the smtp-server peer is missing");
        switchEmail(true);
        startBridge();
        QVERIFY(pair("A"));
        const QString cache = QDir::homePath() + QStringLiteral("/.corvanta/email-cache");
        int asked = 0;
        const auto ask = [&] {
            send("A", {{"t", "query"}, {"id", idText(QUuid::createUuid())}, {"text", "Any mail from Ann?"}});
            return waitFrame("A", "queryDone", ++asked);
        };
        const auto handedTheMail = [&] { return dumpedArgs().join(u'\n').contains(QStringLiteral("--add-dir\n") + cache); };
        // What the Email pane does when it switches email off.
        const auto paneSwitchesOff = [&] {
            defaults().set(QStringLiteral("emailEnabled"), false);
            QDir(cache).removeRecursively();
        };

        QVERIFY(ask()["ok"].toBool());
        QCOMPARE(imapConnections(), 1);
        QVERIFY(handedTheMail());

        paneSwitchesOff();
        QVERIFY(ask()["ok"].toBool());
        QVERIFY(!handedTheMail());
        defaults().set(QStringLiteral("emailEnabled"), true);
        QVERIFY(ask()["ok"].toBool());
        QCOMPARE(imapConnections(), 2);
        QVERIFY(handedTheMail());
        QVERIFY(TestSupport::readFile(cache + QStringLiteral("/index.md")).contains("first"));

        // Remove, then the same password saved again and email switched on.
        defaults().remove(QStringLiteral("emailAppPassword"));
        paneSwitchesOff();
        defaults().set(QStringLiteral("emailAppPassword"), kPassword);
        defaults().set(QStringLiteral("emailEnabled"), true);
        QVERIFY(ask()["ok"].toBool());
        QCOMPARE(imapConnections(), 3);
        QVERIFY(handedTheMail());

        // Mail read with one login is not read again with the same one
        // within ten minutes; another login reads afresh.
        QVERIFY(ask()["ok"].toBool());
        QCOMPARE(imapConnections(), 3);
        defaults().set(QStringLiteral("emailAddress"), kAddress.toUpper());
        QVERIFY(ask()["ok"].toBool());
        QCOMPARE(imapConnections(), 4);
        defaults().set(QStringLiteral("emailAddress"), kAddress);

        // A wrong password with no folder left: the job gets no folder.
        paneSwitchesOff();
        defaults().set(QStringLiteral("emailAppPassword"), QStringLiteral("revoked"));
        defaults().set(QStringLiteral("emailEnabled"), true);
        QVERIFY(ask()["ok"].toBool());
        QCOMPARE(imapConnections(), 5);
        QVERIFY(!QFileInfo::exists(cache));
        QVERIFY(!handedTheMail());
        QVERIFY(EmailRefreshStatus::shared().text().startsWith(QStringLiteral("The mail server refused the password: ")));
    }

    // A send the server refuses for its password reaches the phone as words
    // and the server's reply on one line.
    void aRefusedPasswordReachesThePhoneReadably()
    {
        if (!startMailServers()) QSKIP("openssl, python3 or the smtp-server peer is missing");
        switchEmail(true, kAddress, QStringLiteral("revoked-app-password"));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "approveEmailSend"},
                   {"id", idText(id)},
                   {"to", "ann@example.com"},
                   {"cc", ""},
                   {"subject", "Lunch"},
                   {"body", "Noon?\n"}});
        const QJsonObject r = waitFrame("A", "emailSendResult");
        QCOMPARE(r["ok"].toBool(), false);
        const QString error = r["error"].toString();
        QVERIFY2(error.startsWith(QStringLiteral("The mail server refused the password: 535 ")), qPrintable(error));
        QVERIFY(!error.contains(u'\r') && !error.contains(u'\n'));
        QVERIFY(!error.contains(QStringLiteral("rejected")));
        QVERIFY(!error.contains(QStringLiteral("revoked-app-password")));
    }

    // A question still waiting for the mailbox is cancelled like a running
    // one: it ends "cancelled" and its job never starts.
    void cancelWhileMailIsRead()
    {
        if (!startMailServers()) QSKIP("openssl, python3 or the smtp-server peer is missing");
        m_imap->setScenario(QStringLiteral("silent"));
        m_imapDeadline = std::chrono::seconds(3);
        switchEmail(true);
        startBridge();
        QVERIFY(pair("A"));
        QVERIFY(pair("B"));
        const qsizetype warnedBefore = warnings().size();
        const QUuid id = QUuid::createUuid();
        send("B", {{"t", "query"}, {"id", idText(id)}, {"text", "Any mail?"}});
        QTRY_VERIFY_WITH_TIMEOUT(imapConnections() == 1, 30000);
        m_phones->close("A");
        QVERIFY(m_phones->waitClosed("A"));
        const QJsonObject done = waitFrame("B", "queryDone");
        QCOMPARE(done["id"].toString(), idText(id));
        QCOMPARE(done["ok"].toBool(), false);
        QCOMPARE(done["error"].toString(), QStringLiteral("cancelled"));
        QCOMPARE(framesOf("B", "queryChunk").size(), 0);
        QTest::qWait(500);
        QCOMPARE(claudeStarts(), 0);
        QCOMPARE(warnings().mid(warnedBefore).filter(QStringLiteral("Ivra email refresh failed: ")).size(), 1);
    }

    // Undecided proposals go at quit; those of a run that ended without its
    // quit tasks (a crash) go when the next run starts.
    void ingestWorktreesGoAtQuitAndAtLaunch()
    {
        auto ivraBranches = [this] {
            QByteArray out;
            TestSupport::git(m_vault, {"branch", "--list", "ivra/*", "--format=%(refname:short)"}, &out);
            return QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
        };
        auto worktreeCount = [this] {
            QByteArray out;
            TestSupport::git(m_vault, {"worktree", "list", "--porcelain"}, &out);
            return int(out.count("\nworktree ")) + (out.startsWith("worktree ") ? 1 : 0) - 1;
        };
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
        setJobVariable("FAKE_CLAUDE_STREAM", stream(QStringLiteral("ingest.jsonl")));
        const QString edits = TestSupport::makeTempDir(QStringLiteral("edits"));
        TestSupport::writeFile(edits + "/people.md", "# People\n- Ann\n");
        setJobVariable("FAKE_CLAUDE_EDITS", edits);
        startBridge();
        QVERIFY(pair("A"));

        send("A", {{"t", "ingest"}, {"captureId", "note.md"}});
        QVERIFY(waitFrame("A", "ingestProposal", 1, 120000)["ok"].toBool());
        QCOMPARE(ivraBranches().size(), 1);
        QCOMPARE(worktreeCount(), 1);
        QuitTasks::shared().runAll(QDeadlineTimer(30000));
        QVERIFY(ivraBranches().isEmpty());
        QCOMPARE(worktreeCount(), 0);

        send("A", {{"t", "ingest"}, {"captureId", "note.md"}});
        QVERIFY(waitFrame("A", "ingestProposal", 2, 120000)["ok"].toBool());
        QCOMPARE(ivraBranches().size(), 1);
        m_phones.reset();
        m_server.reset();
        m_pairing.reset();
        m_bridge.reset();
        QCOMPARE(ivraBranches().size(), 1);
        startBridge();
        QTRY_VERIFY_WITH_TIMEOUT(ivraBranches().isEmpty() && worktreeCount() == 0, 60000);
        QCOMPARE(TestSupport::readFile(m_vault + "/people.md"), QByteArray("# People\n"));
    }

    // Ingests run on the real vault and push to its origin.
    void ingests()
    {
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
        setJobVariable("FAKE_CLAUDE_STREAM", stream(QStringLiteral("ingest.jsonl")));
        const QString edits = TestSupport::makeTempDir(QStringLiteral("edits"));
        TestSupport::writeFile(edits + "/people.md", "# People\n- Ann\n");
        setJobVariable("FAKE_CLAUDE_EDITS", edits);
        startBridge();
        QVERIFY(pair("A"));

        send("A", {{"t", "ingest"}, {"captureId", "note.md"}, {"note", "about Ann"}});
        const QJsonObject first = waitFrame("A", "ingestProposal", 1, 120000);
        QVERIFY2(first["ok"].toBool(), qPrintable(first["error"].toString()));
        QCOMPARE(first["summary"].toString(), QStringLiteral("Added Ann to people."));
        const QJsonArray files = first["files"].toArray();
        QCOMPARE(files.size(), 1);
        QCOMPARE(files[0].toObject()["path"].toString(), QStringLiteral("people.md"));
        QCOMPARE(files[0].toObject()["status"].toString(), QStringLiteral("modified"));
        QVERIFY(files[0].toObject()["diff"].toString().contains(QStringLiteral("+- Ann")));

        // A rejection is answered at once, before anything else.
        const qsizetype before = m_phones->messages("A").size();
        send("A", {{"t", "rejectIngest"}, {"id", first["id"].toString()}});
        const QJsonObject rejected = parsed(m_phones->waitMessages("A", int(before) + 1).value(before));
        QCOMPARE(rejected["t"].toString(), QStringLiteral("ingestRejected"));
        QCOMPARE(rejected["id"].toString(), first["id"].toString());

        send("A", {{"t", "ingest"}, {"captureId", "note.md"}});
        const QJsonObject second = waitFrame("A", "ingestProposal", 2, 120000);
        QVERIFY(second["ok"].toBool());
        QVERIFY(second["id"].toString() != first["id"].toString());
        send("A", {{"t", "approveIngest"}, {"id", second["id"].toString()}});
        const QJsonObject applied = waitFrame("A", "ingestApplied", 1, 120000);
        QCOMPARE(applied["id"].toString(), second["id"].toString());
        QVERIFY2(applied["ok"].toBool(), qPrintable(applied["error"].toString()));
        QByteArray pushed;
        QCOMPARE(TestSupport::git(m_origin, {"show", "main:people.md"}, &pushed), 0);
        QCOMPARE(pushed, QByteArray("# People\n- Ann\n"));

        send("A", {{"t", "approveIngest"}, {"id", first["id"].toString()}});
        const QJsonObject unknown = waitFrame("A", "ingestApplied", 2);
        QCOMPARE(unknown["ok"].toBool(), false);
        QCOMPARE(unknown["error"].toString(), QStringLiteral("unknown proposal"));
    }

    // One file of 300 MB in a proposal: the phone gets it listed as added,
    // its header lines and a note in place of its text, while every message
    // it sends meanwhile is answered; the application's memory grows by far
    // less than the file.
    void hugeFileInAProposal()
    {
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
        setJobVariable("FAKE_CLAUDE_STREAM", stream(QStringLiteral("ingest.jsonl")));
        const QString edits = TestSupport::makeTempDir(QStringLiteral("edits"));
        QCOMPARE(TestSupport::runProgram("sh", {"-c", "yes 'Ann works at Acme; a long capture, line after line.' "
                                                      "| head -c 314572800 > big.txt"},
                                         edits),
                 0);
        setJobVariable("FAKE_CLAUDE_EDITS", edits);
        startBridge();
        QVERIFY(pair("A"));

        const qint64 residentBefore = TestSupport::statusKiB("VmRSS");
        QVERIFY(TestSupport::resetPeakResident());
        send("A", {{"t", "ingest"}, {"captureId", "note.md"}});
        const qint64 slowest = pingingUntilProposal("A");
        QVERIFY(slowest >= 0);
        const qint64 growthKiB = TestSupport::statusKiB("VmHWM") - residentBefore;
        // Every message got its answer; how soon depends on the machine's
        // load, and bench_ingest_huge_file measures it.
        qInfo("the slowest message answered in %lld ms; resident memory grew by %lld MiB", slowest, growthKiB / 1024);
#if !defined(__SANITIZE_ADDRESS__)
        // The address sanitizer keeps freed memory aside and pads what is held.
        QVERIFY2(growthKiB < 256 * 1024, qPrintable(QString::number(growthKiB)));
#endif

        const QJsonObject proposal = waitFrame("A", "ingestProposal");
        QVERIFY2(proposal["ok"].toBool(), qPrintable(proposal["error"].toString()));
        const QJsonArray files = proposal["files"].toArray();
        QCOMPARE(files.size(), 1);
        const QJsonObject file = files[0].toObject();
        QCOMPARE(file["path"].toString(), QStringLiteral("big.txt"));
        QCOMPARE(file["status"].toString(), QStringLiteral("added"));
        const QString diff = file["diff"].toString();
        const QRegularExpression expected(QStringLiteral(R"(^diff --git a/big\.txt b/big\.txt\nnew file mode 100644\n)"
                                                         R"(index 0+\.\.[0-9a-f]+\n--- /dev/null\n\+\+\+ b/big\.txt\n)"
                                                         R"(\(not shown: 3[0-9][0-9]\.[0-9] MiB\)$)"));
        QVERIFY2(expected.match(diff).hasMatch(),
                 qPrintable(diff.left(2000)));
        send("A", {{"t", "rejectIngest"}, {"id", proposal["id"].toString()}});
        QVERIFY(waitFrame("A", "ingestRejected").contains("id"));
    }

    // A thousand two-byte files under fifteen folders of 120 "é" each, after
    // fifteen pages of about a megabyte: the names show as themselves, the
    // files past the proposal's bound are listed with their path, status
    // and size alone, and the frame stays under 24 MiB, while every message
    // the phone sends meanwhile is answered and the memory stays bounded.
    void longNamesInAProposal()
    {
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
        setJobVariable("FAKE_CLAUDE_STREAM", stream(QStringLiteral("ingest.jsonl")));
        const QString edits = TestSupport::makeTempDir(QStringLiteral("edits"));
        QString folder;
        for (int i = 0; i < 15; ++i) folder += QString(120, QChar(0xe9)) + u'/';
        QVERIFY(QDir().mkpath(edits + u'/' + folder));
        for (int i = 0; i < 1000; ++i)
            TestSupport::writeFile(edits + u'/' + folder + QStringLiteral("f%1").arg(i, 4, 10, QChar(u'0')), "x\n");
        QByteArray page;
        while (page.size() < 1'000'000 - 50) page += "Ann works at Acme; a page, line after line.\n";
        for (int i = 0; i < 15; ++i) TestSupport::writeFile(edits + QStringLiteral("/pages/p%1.md").arg(i, 2, 10, QChar(u'0')), page);
        setJobVariable("FAKE_CLAUDE_EDITS", edits);
        startBridge();
        QVERIFY(pair("A"));

        const qint64 residentBefore = TestSupport::statusKiB("VmRSS");
        QVERIFY(TestSupport::resetPeakResident());
        send("A", {{"t", "ingest"}, {"captureId", "note.md"}});
        const qint64 slowest = pingingUntilProposal("A");
        QVERIFY(slowest >= 0);
        const qint64 growthKiB = TestSupport::statusKiB("VmHWM") - residentBefore;
        qInfo("the slowest message answered in %lld ms; resident memory grew by %lld MiB", slowest, growthKiB / 1024);
#if !defined(__SANITIZE_ADDRESS__)
        QVERIFY2(growthKiB < 256 * 1024, qPrintable(QString::number(growthKiB)));
#endif

        const QByteArray text = proposalText("A");
        QVERIFY2(text.size() < 24 * 1024 * 1024, qPrintable(QString::number(text.size())));
        const QJsonObject proposal = parsed(text);
        QVERIFY2(proposal["ok"].toBool(), qPrintable(proposal["error"].toString()));
        const QJsonArray files = proposal["files"].toArray();
        QCOMPARE(files.size(), 1015);
        int whole = 0;
        int listed = 0;
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QJsonObject file = files[i].toObject();
            const QString path = file["path"].toString();
            QCOMPARE(file["status"].toString(), QStringLiteral("added"));
            const QString diff = file["diff"].toString();
            if (i >= 15) {
                QCOMPARE(path, folder + QStringLiteral("f%1").arg(i - 15, 4, 10, QChar(u'0')));
                if (diff.startsWith("(not shown: ") && !diff.contains(u'\n')) {
                    ++listed;
                    continue;
                }
                // Once one is listed alone, so is every later one.
                QCOMPARE(listed, 0);
                QVERIFY2(diff.startsWith("diff --git a/" + path + " b/" + path + '\n') && diff.endsWith("\n+x"),
                         qPrintable(diff.left(200)));
                ++whole;
            } else {
                QCOMPARE(path, QStringLiteral("pages/p%1.md").arg(i, 2, 10, QChar(u'0')));
                QVERIFY(diff.endsWith("\n+Ann works at Acme; a page, line after line."));
            }
        }
        qInfo("%d files whole, %d listed alone; the frame has %lld bytes", whole, listed, qint64(text.size()));
        QVERIFY(listed > 0);
        send("A", {{"t", "rejectIngest"}, {"id", proposal["id"].toString()}});
        QVERIFY(waitFrame("A", "ingestRejected").contains("id"));
    }

    // What the phone hears of a draft the job wrote.
    // Without bubblewrap no draft job runs, and the phone hears why.
    void composeWithoutSandbox()
    {
        switchEmail(true);
        setJobVariable("FAKE_CLAUDE_EDITS", draftEdits("---\nto: ann@example.com\n---\nx\n"));
        m_nextCompose = std::make_unique<IvraComposeController>(std::make_shared<LiveIvraRunner>(),
                                                                [] { return fakeClaude(); });
        m_nextCompose->setSandboxProgram(QString());
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "composeEmail"}, {"id", idText(id)}, {"instruction", "Ask Ann to lunch"}});
        const QJsonObject answer = waitFrame("A", "emailSendResult");
        QCOMPARE(answer["ok"].toBool(), false);
        QCOMPARE(answer["error"].toString(), "compose failed: " + IvraSandbox::missingText());
        QCOMPARE(claudeStarts(), 0);
    }

    void compose_data()
    {
        QTest::addColumn<bool>("emailOn");
        QTest::addColumn<QByteArray>("draft"); // empty: the job writes none
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("error");
        QTest::newRow("ready") << true
                               << QByteArray("---\nto: ann@example.com,  bob@example.com\ncc: cy@example.com\n"
                                             "subject: Lunch\n---\nTomorrow at noon?\n")
                               << "emailDraftReady" << "";
        QTest::newRow("email off") << false << QByteArray("---\nto: ann@example.com\n---\nx\n") << "emailSendResult"
                                   << "email disabled";
        QTest::newRow("no recipient") << true << QByteArray("---\nsubject: Lunch\n---\nTomorrow?\n") << "emailSendResult"
                                      << "invalid draft: noRecipient";
        QTest::newRow("no draft written") << true << QByteArray() << "emailSendResult" << "compose failed";
    }
    void compose()
    {
        QFETCH(bool, emailOn);
        QFETCH(QByteArray, draft);
        QFETCH(QString, frame);
        QFETCH(QString, error);
        switchEmail(emailOn);
        setJobVariable("FAKE_CLAUDE_EDITS", draftEdits(draft));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "composeEmail"}, {"id", idText(id)}, {"instruction", "Ask Ann to lunch"}});
        const QJsonObject answer = waitFrame("A", frame);
        QCOMPARE(answer["id"].toString(), idText(id));
        QCOMPARE(claudeStarts(), emailOn ? 1 : 0);
        if (frame == QStringLiteral("emailDraftReady")) {
            QCOMPARE(answer["to"].toString(), QStringLiteral("ann@example.com, bob@example.com"));
            QCOMPARE(answer["cc"].toString(), QStringLiteral("cy@example.com"));
            QCOMPARE(answer["subject"].toString(), QStringLiteral("Lunch"));
            QCOMPARE(answer["body"].toString(), QStringLiteral("Tomorrow at noon?\n"));
            QVERIFY(QFileInfo::exists(outbox(id) + QStringLiteral("/draft.md")));
        } else {
            QCOMPARE(answer["ok"].toBool(), false);
            QCOMPARE(answer["error"].toString(), error);
        }
        // One answer only.
        QTest::qWait(300);
        QCOMPARE(m_phones->messages("A").size(), 3);
    }

    // Approving sends the phone's fields with the draft's reply reference; a
    // refused send keeps the draft for another try.
    void approveAndSend()
    {
        if (!startMailServers()) QSKIP("openssl, python3 or the smtp-server peer is missing");
        switchEmail(true, kAddress + QStringLiteral(" "));
        setJobVariable("FAKE_CLAUDE_EDITS", draftEdits("---\nto: ann@example.com\nsubject: Re: Lunch\n"
                                                       "in_reply_to: <lunch-1@example.com>\n---\nYes!\n"));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "composeEmail"}, {"id", idText(id)}, {"instruction", "Say yes to Ann"}});
        QCOMPARE(waitFrame("A", "emailDraftReady")["to"].toString(), QStringLiteral("ann@example.com"));
        const QString draftFile = outbox(id) + QStringLiteral("/draft.md");
        const QByteArray draftBytes = TestSupport::readFile(draftFile);
        QVERIFY(!draftBytes.isEmpty());

        const auto approve = [&](const QString& to, const QString& subject, int n) {
            send("A", {{"t", "approveEmailSend"},
                       {"id", idText(id)},
                       {"to", to},
                       {"cc", ""},
                       {"subject", subject},
                       {"body", "Yes, noon works.\n"}});
            return waitFrame("A", "emailSendResult", n);
        };
        QJsonObject r = approve("", "Re: Lunch", 1);
        QCOMPARE(r["error"].toString(), QStringLiteral("invalid: noRecipient"));
        r = approve("ann@example.com", "Re: Lunch\nbcc: eve@example.com", 2);
        QCOMPARE(r["error"].toString(), QStringLiteral("invalid: headerInjection"));
        r = approve("ann@example.com\r", "Re: Lunch", 3);
        QCOMPARE(r["error"].toString(), QStringLiteral("invalid: headerInjection"));
        QCOMPARE(m_smtp->sessions().size(), 0);

        r = approve("refused@example.com", "Re: Lunch", 4);
        QCOMPARE(r["ok"].toBool(), false);
        QVERIFY2(r["error"].toString().startsWith(QStringLiteral("The mail server refused the message: 550 ")),
                 qPrintable(r["error"].toString()));
        QVERIFY(!r["error"].toString().contains(u'\r') && !r["error"].toString().contains(u'\n'));
        QCOMPARE(TestSupport::readFile(draftFile), draftBytes);

        r = approve("ann@example.com", "Re: Lunch (edited)", 5);
        QVERIFY2(r["ok"].toBool(), qPrintable(r["error"].toString()));
        QVERIFY(r["error"].isUndefined() || r["error"].isNull());
        QVERIFY(!QFileInfo::exists(outbox(id)));
        QVERIFY(m_smtp->waitForSessions(2, 30000));
        QJsonObject s = m_smtp->sessions().last();
        QCOMPARE(s["logins"].toArray()[0].toObject()["username"].toString(), kAddress);
        QCOMPARE(s["mailFrom"].toString(), kAddress);
        QJsonObject message = s["messages"].toArray()[0].toObject()["parsed"].toObject();
        QCOMPARE(message["subject"].toString(), QStringLiteral("Re: Lunch (edited)"));
        QCOMPARE(message["inReplyTo"].toString(), QStringLiteral("<lunch-1@example.com>"));
        QCOMPARE(message["references"].toString(), QStringLiteral("<lunch-1@example.com>"));
        const QByteArray raw = QByteArray::fromBase64(s["messages"].toArray()[0].toObject()["base64"].toString().toLatin1());
        QVERIFY2(QRegularExpression(QStringLiteral(R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                   R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                                   R"(\d\d:\d\d:\d\d [+-]\d{4}\r\n)"))
                     .match(QString::fromUtf8(raw))
                     .hasMatch(),
                 raw.constData());

        // The folder is gone: the next approval has no reply reference.
        r = approve("ann@example.com", "Lunch", 6);
        QVERIFY(r["ok"].toBool());
        QVERIFY(m_smtp->waitForSessions(3, 30000));
        message = m_smtp->sessions().last()["messages"].toArray()[0].toObject()["parsed"].toObject();
        QVERIFY(message["inReplyTo"].isNull());

        // Too large for one message: refused, the connection stays.
        send("A", {{"t", "approveEmailSend"},
                   {"id", idText(id)},
                   {"to", "ann@example.com"},
                   {"cc", ""},
                   {"subject", "big"},
                   {"body", QString(20000, u'x')}});
        PhoneClients::waitFor(30000, [&] { return !framesOf("A", "error").isEmpty(); });
        QCOMPARE(framesOf("A", "error").value(0)["message"].toString(), QStringLiteral("message too large"));
        send("A", {{"t", "listSessions"}});
        QVERIFY(PhoneClients::waitFor(30000, [&] { return framesOf("A", "sessions").size() >= 2; }));
        QCOMPARE(m_phones->closeCode("A"), -1);
    }

    // A job ended while it runs: by the phone's discard, which is the only
    // answer the phone hears, or by email being switched off, which the
    // phone hears as a failed compose.
    void composeInterrupted_data()
    {
        QTest::addColumn<bool>("switchOff");
        QTest::newRow("discarded by the phone") << false;
        QTest::newRow("email switched off") << true;
    }
    void composeInterrupted()
    {
        QFETCH(bool, switchOff);
        switchEmail(true);
        setJobVariable("FAKE_CLAUDE_SCENARIO", QStringLiteral("hang"));
        setJobVariable("FAKE_CLAUDE_EDITS", draftEdits("---\nto: ann@example.com\n---\nx\n"));
        startBridge();
        QVERIFY(pair("A"));
        const QByteArray marker = mark(QStringLiteral("compose"));
        const QUuid id = QUuid::createUuid();
        send("A", {{"t", "composeEmail"}, {"id", idText(id)}, {"instruction", "x"}});
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(marker).isEmpty(), 30000);
        if (switchOff) {
            defaults().set(QStringLiteral("emailEnabled"), false);
            const QJsonObject failed = waitFrame("A", "emailSendResult");
            QCOMPARE(failed["ok"].toBool(), false);
            QCOMPARE(failed["error"].toString(), QStringLiteral("compose failed"));
        } else {
            send("A", {{"t", "discardEmailDraft"}, {"id", idText(id)}});
            QCOMPARE(waitFrame("A", "emailDraftDiscarded")["id"].toString(), idText(id));
        }
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(marker).isEmpty(), 30000);
        QVERIFY(!QFileInfo::exists(outbox(id)));
        QTest::qWait(500);
        QCOMPARE(m_phones->messages("A").size(), 3);
        if (switchOff) return;

        // An id never composed is answered all the same.
        const QUuid never = QUuid::createUuid();
        send("A", {{"t", "discardEmailDraft"}, {"id", idText(never)}});
        QCOMPARE(waitFrame("A", "emailDraftDiscarded", 2)["id"].toString(), idText(never));
    }

    // A draft whose send failed stays for another try, but not past its
    // phone, nor past email being switched off: it holds the whole message.
    void failedDraftsRemoved_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("the phone leaves") << "leave";
        QTest::newRow("the phone drops") << "terminate";
        QTest::newRow("email switched off") << "switch off";
    }
    void failedDraftsRemoved()
    {
        QFETCH(QString, how);
        switchEmail(true); // no SMTP server: every send fails
        setJobVariable("FAKE_CLAUDE_EDITS", draftEdits("---\nto: ann@example.com\nsubject: Lunch\n---\nNoon?\n"));
        startBridge();
        QVERIFY(pair("A"));
        QVERIFY(pair("B"));
        QList<QUuid> ids;
        for (int i = 0; i < 2; ++i) {
            const QUuid id = QUuid::createUuid();
            ids << id;
            send("A", {{"t", "composeEmail"}, {"id", idText(id)}, {"instruction", "Ask Ann to lunch"}});
            QCOMPARE(waitFrame("A", "emailDraftReady", i + 1)["id"].toString(), idText(id));
            send("A", {{"t", "approveEmailSend"}, {"id", idText(id)}, {"to", "ann@example.com"}, {"cc", ""},
                       {"subject", "Lunch"}, {"body", "Noon?\n"}});
            const QJsonObject failed = waitFrame("A", "emailSendResult", i + 1);
            QCOMPARE(failed["ok"].toBool(), false);
            QVERIFY(QFileInfo::exists(outbox(ids.last()) + QStringLiteral("/draft.md")));
        }
        // Another phone's draft is its own.
        const QUuid other = QUuid::createUuid();
        send("B", {{"t", "composeEmail"}, {"id", idText(other)}, {"instruction", "Ask Bob"}});
        QCOMPARE(waitFrame("B", "emailDraftReady")["id"].toString(), idText(other));

        if (how == QStringLiteral("leave")) m_phones->close("A");
        if (how == QStringLiteral("terminate")) m_phones->terminate("A");
        if (how == QStringLiteral("switch off")) defaults().set(QStringLiteral("emailEnabled"), false);
        for (const QUuid& id : ids) QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(outbox(id)), 30000);
        QCOMPARE(QFileInfo::exists(outbox(other)), how != QStringLiteral("switch off"));
    }

    // At launch, draft folders a day old and dropped drafts' folders are
    // removed; younger drafts and whatever else lies in the outbox stay.
    void staleDraftsAtLaunch()
    {
        const QString base = QDir::homePath() + QStringLiteral("/.corvanta/email-outbox");
        const auto place = [&](const QString& name, qint64 ageSecs) {
            const QString dir = base + u'/' + name;
            TestSupport::writeFile(dir + QStringLiteral("/draft.md"), "---\nto: ann@example.com\n---\nx\n");
            return age(dir + QStringLiteral("/draft.md"), ageSecs) && age(dir, ageSecs);
        };
        const QString old = idText(QUuid::createUuid());
        const QString recent = idText(QUuid::createUuid());
        const QString foreign = QStringLiteral("not-a-draft");
        QVERIFY(place(old, 25 * 3600));
        QVERIFY(place(recent, 23 * 3600));
        QVERIFY(place(foreign, 25 * 3600));
        // A link to a folder elsewhere is left alone, and so is its target.
        const QString elsewhere = TestSupport::makeTempDir(QStringLiteral("elsewhere"));
        TestSupport::writeFile(elsewhere + QStringLiteral("/keep.txt"), "keep");
        QVERIFY(age(elsewhere, 25 * 3600));
        const QString linked = idText(QUuid::createUuid());
        QVERIFY(QFile::link(elsewhere, base + u'/' + linked));

        // A dropped draft whose job outlived the earlier run, however young.
        const QString dropped = QStringLiteral(".dropped-") + idText(QUuid::createUuid()) + QStringLiteral("-0000abcd");
        QVERIFY(place(dropped, 60));

        startBridge();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(base + u'/' + old) && !QFileInfo::exists(base + u'/' + dropped), 10000);
        QVERIFY(QFileInfo::exists(base + u'/' + recent + QStringLiteral("/draft.md")));
        QVERIFY(QFileInfo::exists(base + u'/' + foreign + QStringLiteral("/draft.md")));
        QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/keep.txt")));
        QDir(base).removeRecursively();
    }

    // One control task at a time, across phones; a stop is answered once.
    void controlTasks()
    {
        switchEmail(true);
        setJobVariable("FAKE_CLAUDE_SCENARIO", QStringLiteral("hang"));
        startBridge();
        QVERIFY(pair("A"));
        QVERIFY(pair("B"));
        const QByteArray marker = mark(QStringLiteral("control"));
        const QUuid task = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Open the calendar"}});
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(marker).isEmpty(), 30000);
        // The fake writes its folder last.
        QTRY_VERIFY_WITH_TIMEOUT(!dumpedCwd().isEmpty(), 30000);
        const QStringList args = dumpedArgs();
        QCOMPARE(args.count(QStringLiteral("--add-dir")), 1);
        QCOMPARE(args.value(args.indexOf(QStringLiteral("--add-dir")) + 1), m_vault);
        QVERIFY(!args.join(u'\n').contains(QStringLiteral("email-cache")));
        QCOMPARE(dumpedCwd(), m_vault);

        const QUuid other = QUuid::createUuid();
        send("B", {{"t", "control"}, {"id", idText(other)}, {"instruction", "Close it"}});
        const QJsonObject refused = waitFrame("B", "controlDone");
        QCOMPARE(refused["id"].toString(), idText(other));
        QCOMPARE(refused["ok"].toBool(), false);
        QCOMPARE(refused["error"].toString(), QStringLiteral("a control task is already running"));
        QCOMPARE(claudeStarts(), 1);

        send("A", {{"t", "stopControl"}, {"id", idText(task)}});
        const QJsonObject stopped = waitFrame("A", "controlDone");
        QCOMPARE(stopped["id"].toString(), idText(task));
        QCOMPARE(stopped["ok"].toBool(), true);
        QVERIFY(stopped["error"].isUndefined() || stopped["error"].isNull());
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(marker).isEmpty(), 30000);
        QTest::qWait(1000);
        QCOMPARE(framesOf("A", "controlDone").size(), 1);

        // Stopping what does not run is answered too, once.
        send("B", {{"t", "stopControl"}, {"id", idText(other)}});
        QCOMPARE(waitFrame("B", "controlDone", 2)["ok"].toBool(), true);
        QTest::qWait(300);
        QCOMPARE(framesOf("B", "controlDone").size(), 2);
    }

    // Quitting while a control task runs: its config file (the token) is
    // gone when the quit tasks are over, and the phone's last frame is the
    // task's end, "cancelled", written out before the server goes.
    void quitDuringControlTask()
    {
        QByteArray marker;
        const QUuid task = startHangingControl(&marker);
        QVERIFY(!task.isNull());
        const auto config = MacControlMCPRegistration::configPath(task);
        QVERIFY(config);
        QVERIFY(QFileInfo::exists(*config));

        // As at quit: the event loop is over, nothing posted runs any more.
        QuitTasks::shared().runAll(QDeadlineTimer(10000));
        QVERIFY(!QFileInfo::exists(*config));
        m_server.reset();

        const QJsonObject done = waitFrame("A", "controlDone");
        QCOMPARE(done["id"].toString(), idText(task));
        QCOMPARE(done["ok"].toBool(), false);
        QCOMPARE(done["error"].toString(), QStringLiteral("cancelled"));
        QCOMPARE(parsed(m_phones->messages("A").last())["t"].toString(), QStringLiteral("controlDone"));
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(marker).isEmpty(), 30000);
        QTest::qWait(300);
        QCOMPARE(framesOf("A", "controlDone").size(), 1);
    }

    // Config files an earlier run left are removed at launch; others in the
    // folder stay.
    void leftoverConfigsRemoved()
    {
        const QUuid left = QUuid::createUuid();
        const auto written = MacControlMCPRegistration::writeTerminalConfig(QStringLiteral("http://127.0.0.1:1/mcp/x"), left);
        QVERIFY(written);
        const auto browser = BrowserMCPRegistration::writeTerminalConfig(QStringLiteral("http://127.0.0.1:1/mcp/y"), left);
        QVERIFY(browser);
        MacControlMCPRegistration::removeLeftoverConfigs();
        QVERIFY(!QFileInfo::exists(*written));
        QVERIFY(QFileInfo::exists(*browser));
        BrowserMCPRegistration::removeTerminalConfig(left);
    }

    // A phone repeating its running task's id is refused, and its task
    // still ends with its connection.
    void repeatedControlId()
    {
        QByteArray marker;
        const QUuid task = startHangingControl(&marker);
        QVERIFY(!task.isNull());
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Open it again"}});
        const QJsonObject refused = waitFrame("A", "controlDone");
        QCOMPARE(refused["error"].toString(), QStringLiteral("a control task is already running"));
        m_phones->close("A");
        QVERIFY(m_phones->waitClosed("A"));
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(marker).isEmpty(), 30000);
    }

    // The task's tool calls reach the phone as actions and screenshots.
    void controlFrames()
    {
        if (const auto hidden = TestSupport::checkoutHiddenFromJobs())
            QSKIP(qPrintable(*hidden + ": the fake claude's MCP client beside it is out of the job's reach"));
        setJobVariable("FAKE_CLAUDE_MCP_CALLS", QStringLiteral("{\"name\":\"screenshot\"}"));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid task = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Look at the screen"}});
        const QJsonObject done = waitFrame("A", "controlDone");
        qunsetenv("FAKE_CLAUDE_MCP_CALLS");
        QCOMPARE(done["id"].toString(), idText(task));
        QVERIFY2(done["ok"].toBool(), qPrintable(done["error"].toString()));
        const QList<QJsonObject> actions = framesOf("A", "controlAction");
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions[0]["id"].toString(), idText(task));
        QCOMPARE(actions[0]["text"].toString(), QStringLiteral("screenshot {}"));
        if (MacControlMCPServer::shared().control().permissions != ControlPermissions::granted) return;
        const QList<QJsonObject> shots = framesOf("A", "controlScreenshot");
        QCOMPARE(shots.size(), 1);
        QCOMPARE(shots[0]["id"].toString(), idText(task));
        QVERIFY(!QImage::fromData(QByteArray::fromBase64(shots[0]["data"].toString().toLatin1()), "PNG").isNull());
        // The end comes last.
        QCOMPARE(parsed(m_phones->messages("A").last())["t"].toString(), QStringLiteral("controlDone"));
    }

    // Without the user's grants a control task does not start; a grant
    // taken back while one runs ends it the same way, with its program.
    void controlNeedsGrants()
    {
        ControlGrants::setAccessibility(defaults(), false);
        setJobVariable("FAKE_CLAUDE_SCENARIO", QStringLiteral("hang"));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid refusedTask = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(refusedTask)}, {"instruction", "Open the calendar"}});
        const QJsonObject refused = waitFrame("A", "controlDone");
        QCOMPARE(refused["id"].toString(), idText(refusedTask));
        QCOMPARE(refused["ok"].toBool(), false);
        QCOMPARE(refused["error"].toString(), kNotGranted);
        QCOMPARE(claudeStarts(), 0);

        ControlGrants::setAccessibility(defaults(), true);
        const QByteArray marker = mark(QStringLiteral("control"));
        const QUuid task = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Open the calendar"}});
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(marker).isEmpty(), 30000);
        ControlGrants::setScreenRecording(defaults(), false);
        const QJsonObject ended = waitFrame("A", "controlDone", 2);
        QCOMPARE(ended["id"].toString(), idText(task));
        QCOMPARE(ended["ok"].toBool(), false);
        QCOMPARE(ended["error"].toString(), kNotGranted);
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(marker).isEmpty(), 30000);
        QTest::qWait(1000);
        QCOMPARE(framesOf("A", "controlDone").size(), 2);
    }

    // 3 s after the application is killed no process of any of its jobs is
    // left: a question, an ingest, a draft and a control task, each run by a
    // program that ignores SIGTERM and has started a child of its own.
    void killedApplicationLeavesNoJob()
    {
        if (IvraSandbox::locate().isEmpty()) QSKIP("bwrap is not installed (package bubblewrap)");
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
        const QByteArray prefix = jobPrefix() + "killed-" + QUuid::createUuid().toString(QUuid::Id128).left(8).toUtf8() + '-';
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("FAKE_TEST_MARKER"));
        env.insert(QStringLiteral("FAKE_CLAUDE_SCENARIO"), QStringLiteral("stubborn"));
        env.insert(QStringLiteral("CORVANTA_JOBS_CHILD"), QString::fromUtf8(prefix));
        env.insert(QStringLiteral("CORVANTA_JOBS_ROOT"), m_root);
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(app.waitForStarted(60000));
        const QList<QByteArray> jobs{prefix + "question", prefix + "ingest", prefix + "compose", prefix + "control"};
        // Each job's program with its loop and its child, past the sandbox's setting up.
        const auto running = [&](const QByteArray& job) { return processesMentioning(job).size() >= 4; };
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(jobs.cbegin(), jobs.cend(), running) || app.state() != QProcess::Running,
                                 90000);
        QVERIFY2(app.state() == QProcess::Running, app.readAllStandardOutput().constData());
        for (const QByteArray& job : jobs) QVERIFY2(running(job), job.constData());

        QVERIFY(::kill(pid_t(app.processId()), SIGKILL) == 0);
        QVERIFY(app.waitForFinished(60000));
        QCOMPARE(app.exitStatus(), QProcess::CrashExit);
        QTest::qWait(3000);
        for (const QByteArray& job : jobs) {
            const QList<qint64> left = processesMentioning(job);
            QVERIFY2(left.isEmpty(), qPrintable(job + ": " + QString::number(left.value(0))));
        }
    }

    // Without a vault folder a control task runs in the home folder.
    void controlWithoutVault()
    {
        defaults().set(QStringLiteral("ivraVaultPath"), m_root + QStringLiteral("/no-such-vault"));
        startBridge();
        QVERIFY(pair("A"));
        const QUuid task = QUuid::createUuid();
        send("A", {{"t", "control"}, {"id", idText(task)}, {"instruction", "Open the calendar"}});
        const QJsonObject done = waitFrame("A", "controlDone");
        QCOMPARE(done["ok"].toBool(), true);
        QVERIFY(!dumpedArgs().contains(QStringLiteral("--add-dir")));
        QCOMPARE(dumpedCwd(), QDir::homePath());
        QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/no-such-vault")));
    }

    void previewAndPush()
    {
        QTcpServer devServer;
        QVERIFY(devServer.listen(QHostAddress::LocalHost));
        startBridge();
        QVERIFY(pair("A"));
        send("A", {{"t", "startPreview"}, {"port", int(devServer.serverPort())}});
        QCOMPARE(waitFrame("A", "preview")["url"].toString(), QStringLiteral("https://mac.tail1234.ts.net:8443/"));
        send("A", {{"t", "stopPreview"}});
        const QJsonObject stopped = waitFrame("A", "preview", 2);
        QVERIFY(stopped.contains("url") && stopped["url"].isNull());
        QVERIFY(m_phones->messages("A").last().contains("\"url\":null"));
        QVERIFY(!m_tailscale->published(8443));

        const qsizetype before = m_phones->messages("A").size();
        send("A", {{"t", "registerPush"}, {"secret", "push-secret-1"}});
        send("A", {{"t", "liveActivityToken"}, {"token", "activity-token-1"}});
        send("A", {{"t", "listSessions"}});
        const auto messages = m_phones->waitMessages("A", int(before) + 1);
        QCOMPARE(parsed(messages.value(before))["t"].toString(), QStringLiteral("sessions"));
        QVERIFY(m_bridge->pushRegistry().secrets().contains(QStringLiteral("push-secret-1")));
        QVERIFY(m_bridge->liveActivityRegistry().entries().contains(QStringLiteral("activity-token-1")));
        QTest::qWait(200);
        QCOMPARE(m_phones->messages("A").size(), before + 1);
    }

    // A closing connection ends its draft and control task, the question
    // whoever asked it, and the preview whoever started it.
    void teardownEndsWork()
    {
        switchEmail(true);
        setJobVariable("FAKE_CLAUDE_SCENARIO", QStringLiteral("hang"));
        const QByteArray questionMarker = mark(QStringLiteral("question"));
        QTcpServer devServer;
        QVERIFY(devServer.listen(QHostAddress::LocalHost));
        startBridge();
        QVERIFY(pair("A"));
        QVERIFY(pair("B"));

        const QUuid question = QUuid::createUuid();
        send("B", {{"t", "query"}, {"id", idText(question)}, {"text", "Who is Ann?"}});
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(questionMarker).isEmpty(), 30000);

        const QByteArray composeMarker = mark(QStringLiteral("compose"));
        const QUuid draft = QUuid::createUuid();
        send("A", {{"t", "composeEmail"}, {"id", idText(draft)}, {"instruction", "x"}});
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(composeMarker).isEmpty(), 30000);
        QVERIFY(QFileInfo::exists(outbox(draft)));

        const QByteArray controlMarker = mark(QStringLiteral("control"));
        send("A", {{"t", "control"}, {"id", idText(QUuid::createUuid())}, {"instruction", "x"}});
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(controlMarker).isEmpty(), 30000);

        send("A", {{"t", "startPreview"}, {"port", int(devServer.serverPort())}});
        QVERIFY(!waitFrame("A", "preview")["url"].toString().isEmpty());
        QVERIFY(m_tailscale->published(8443));

        m_phones->close("A");
        QVERIFY(m_phones->waitClosed("A"));
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(composeMarker).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(controlMarker).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(questionMarker).isEmpty(), 30000);
        QVERIFY(!QFileInfo::exists(outbox(draft)));
        QTRY_VERIFY_WITH_TIMEOUT(!m_tailscale->published(8443), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_bridge->preview().activePort(), 30000);
        // B asked the question and hears how it ended.
        const QJsonObject done = waitFrame("B", "queryDone");
        QCOMPARE(done["ok"].toBool(), false);
        QCOMPARE(done["error"].toString(), QStringLiteral("cancelled"));
    }

    // A slow tailscale: the connection closes while the preview's start is
    // still on its way, and the stop withdraws what it published.
    void teardownDuringPreviewStart_data()
    {
        QTest::addColumn<bool>("waitForServe");
        QTest::newRow("closed while serve runs") << true;
        QTest::newRow("closed right after the request") << false;
    }
    void teardownDuringPreviewStart()
    {
        QFETCH(bool, waitForServe);
        QTcpServer devServer;
        QVERIFY(devServer.listen(QHostAddress::LocalHost));
        m_tailscale->set("serve", "delay", "1.5");
        startBridge();
        QVERIFY(pair("A"));
        send("A", {{"t", "startPreview"}, {"port", int(devServer.serverPort())}});
        if (waitForServe) QTRY_VERIFY_WITH_TIMEOUT(!m_tailscale->log().isEmpty(), 30000);
        m_phones->close("A");
        QVERIFY(m_phones->waitClosed("A"));
        // Either the start never ran, or what it published was withdrawn
        // (its run ended), with no command of its own.
        QTest::qWait(4000);
        QVERIFY2(!m_tailscale->published(8443), qPrintable(m_tailscale->log().join(u'|')));
        QTest::qWait(2000);
        QVERIFY(!m_bridge->preview().activePort());
        QVERIFY(!m_tailscale->published(8443));
        QVERIFY(m_tailscale->log().filter(QStringLiteral(" off")).isEmpty());
    }

    // The start frame and the close reach the connection in one turn: the
    // start, still queued when the connection closed, never runs.
    void startQueuedAtClose()
    {
        QTcpServer devServer;
        QVERIFY(devServer.listen(QHostAddress::LocalHost));
        startBridge();
        RemoteConnections connections;
        QList<QByteArray> sent;
        QElapsedTimer clock;
        clock.start();
        ConnectionSession::Init init;
        init.sessions = m_bridge.get();
        init.pairing = m_pairing.get();
        init.machineName = QStringLiteral("devbox");
        init.connections = &connections;
        init.connectionID = QUuid::createUuid();
        init.send = [&sent](const QString& t) { sent << t.toUtf8(); };
        init.close = [] {};
        init.clock = [clock] { return quint64(clock.nsecsElapsed()); };
        auto session = std::make_unique<ConnectionSession>(std::move(init));
        session->handle(frame({{"t", "pair"}, {"token", m_token}}));
        QVERIFY(session->paired());
        session->handle(frame({{"t", "startPreview"}, {"port", int(devServer.serverPort())}}));
        session->teardown();
        QTest::qWait(3000);
        QVERIFY2(m_tailscale->log().isEmpty(), qPrintable(m_tailscale->log().join(u'|')));
        QVERIFY(!m_bridge->preview().activePort());
        QCOMPARE(sent.size(), 2); // paired, sessions
    }
};

namespace {

// The application of killedApplicationLeavesNoJob: a bridge over the test's
// vault that starts a question, an ingest, a draft and a control task, each
// with its own marker, then runs until it is killed.
int jobsChild()
{
    const QByteArray prefix = qgetenv("CORVANTA_JOBS_CHILD");
    const QString root = qEnvironmentVariable("CORVANTA_JOBS_ROOT");
    UserDefaults::setStandard(new UserDefaults(root + QStringLiteral("/app-settings.json")));
    UserDefaults& settings = UserDefaults::standard();
    settings.set(QStringLiteral("ivraVaultPath"), root + QStringLiteral("/vault"));
    ControlGrants::setScreenRecording(settings, true);
    ControlGrants::setAccessibility(settings, true);
    AssistantDependencies parts;
    auto store = std::make_unique<UserDefaultsTokenStore>(settings, QStringLiteral("emailAppPassword"));
    parts.emailCreds = std::make_unique<EmailCredentials>(settings, std::move(store), false);
    parts.controlPort = 0;
    RemoteSessionBridge bridge(
        nullptr,
        PreviewController::live(TailscaleServe(TailscaleServe::Options::onlyAt({QStringLiteral("/nonexistent/tailscale")})),
                                std::make_shared<SerialQueue>(QStringLiteral("p"))),
        std::move(parts));
    // The ingest and question controllers keep the environment they are made with.
    qputenv("FAKE_TEST_MARKER", prefix + "ingest");
    bridge.ingest(QStringLiteral("note.md"), std::nullopt, [](ServerFrame::IngestProposal) {});
    qputenv("FAKE_TEST_MARKER", prefix + "question");
    bridge.query(QUuid::createUuid(), QStringLiteral("Who is Ann?"), std::nullopt, [](const QString&) {},
                 [](QueryOutcome) {});
    settings.set(QStringLiteral("emailEnabled"), true);
    settings.set(QStringLiteral("emailAddress"), kAddress);
    settings.set(QStringLiteral("emailAppPassword"), kPassword);
    qputenv("FAKE_TEST_MARKER", prefix + "compose");
    bridge.composeEmail(QUuid::createUuid(), QStringLiteral("Write to Ann"), [](const ServerFrame&) {});
    qputenv("FAKE_TEST_MARKER", prefix + "control");
    bridge.control(QUuid::createUuid(), QStringLiteral("Open the calendar"), [](const ServerFrame&) {});
    qputenv("FAKE_TEST_MARKER", prefix + "app");
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("CORVANTA_JOBS_CHILD")) return jobsChild();
    TestPhoneAssistant test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_phoneassistant.moc"
