/*
 * Tests the path an agent's attention notice takes: a hook command posts it to a loopback HTTP
 * receiver, which checks a per-run secret read from a private file, and the notice then sets the
 * session's flag, feeds the broadcast and push callbacks and posts a desktop notification. They
 * also check that the hook entry in the agent's settings file is added and removed without
 * disturbing the rest of the file. World gives each test a private AppState whose git answers at
 * once. Probe builds controller options whose callbacks only record what happened. curlPost and
 * the hook command drive real curl. Tests skip themselves when curl, node, a private session bus
 * or a second user is missing.
 */
#include "agents/AttentionController.h"
#include "agents/AttentionReceiver.h"
#include "agents/ClaudeHookManager.h"
#include "model/AppState.h"
#include "platform/Notifications.h"
#include "platform/QuitTasks.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtConcurrent>

#include <sys/stat.h>

#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "fakes/notification-server/FakeNotificationServer.h"
#include "fakes/session-bus/BusCallMonitor.h"
#include "fakes/session-bus/PrivateSessionBus.h"

namespace {

// Returns the permission bits, including the setuid, setgid and sticky bits, or -1 when stat
// fails. A readable file owned by the user alone gives 0600.
int fileMode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// Waits for a child with the event loop turning: the servers it talks to run
// on this thread. At least as long as any event wait: a busy machine may
// take many seconds over a child that is quick when it is quiet.
void waitFinished(QProcess& p, int ms)
{
    // qWait keeps the event loop turning between 10 ms polls. When the bound runs out the function
    // returns quietly, so callers still read whatever output the child has left.
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < EventWaits::atLeastMinimum(ms)) QTest::qWait(10);
}

// curl's own limit for one request: generous, so that only a server that
// never answers makes it give up.
const QString kCurlSeconds = QStringLiteral("120");

// One call recorded from broadcast or pushNotify. The defaulted == lets QCOMPARE compare whole
// lists of calls field by field.
struct Relayed {
    QUuid id;
    QString title;
    QString body;
    bool operator==(const Relayed&) const = default;
};

// A private application state with sessions in temporary folders and a git
// that answers at once.
struct World {
    // A fresh temporary folder for each World. The defaults file, backups and project folders all
    // live under it.
    QString root = TestSupport::makeTempDir(QStringLiteral("attention"));
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(root + QStringLiteral("/defaults.json"));
    // Declared after defaults, so it is destroyed first and never outlives the UserDefaults whose
    // raw pointer it is given.
    std::unique_ptr<AppState> state;

    World()
    {
        AppState::Options o;
        o.defaults = defaults.get();
        o.backupDirectory = root + QStringLiteral("/backups");
        o.home = QDir::homePath();
        // Every git call resolves at once with exit code 128 and an error text, so no git process
        // is ever started.
        o.gitRunner = GitRunner{[](const QStringList&, const QString&) {
            return QtFuture::makeReadyFuture(GitCommandResult{128, QString(), QStringLiteral("fatal: not a git repository\n")});
        }};
        o.defaultChatStyle = [] { return ChatStyle::terminal; };
        state = std::make_unique<AppState>(o);
    }

    // Creates root/projects/<name> and a terminal session there. The custom name becomes the
    // notice title, so add("alpha") yields notices titled "alpha".
    AgentSessionPtr add(const QString& name)
    {
        const QString dir = root + QStringLiteral("/projects/") + name;
        QDir().mkpath(dir);
        auto s = state->createSession(AgentKind::claude, name, dir, std::nullopt, ChatStyle::terminal);
        s->setCustomName(name);
        return s;
    }
};

// curl as the hook runs it; returns the HTTP status ("000" when curl failed).
QByteArray curlPost(quint16 port, const QStringList& extra, const QByteArray& body, const QString& method = "POST",
                    const QString& path = "/attention")
{
    // "-o /dev/null" together with "-w %{http_code}" leaves only the three-digit status on stdout.
    // The body reaches curl through stdin.
    QProcess curl;
    QStringList args{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                     QStringLiteral("%{http_code}"), QStringLiteral("-m"), kCurlSeconds, QStringLiteral("-X"),
                     method};
    args += extra;
    // "@-" makes curl read the body from stdin. A GET gets no data option, so curl keeps the
    // method without a body.
    if (method != u"GET") args += {QStringLiteral("--data-binary"), QStringLiteral("@-")};
    args += QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    curl.start(QStringLiteral("/usr/bin/curl"), args);
    // An empty result matches none of the expected statuses, so a curl that fails to start fails
    // the comparison.
    if (!curl.waitForStarted()) return {};
    curl.write(body);
    curl.closeWriteChannel();
    // The 180 s bound is longer than curl's own 120 s limit, so curl gives up before this wait
    // does.
    waitFinished(curl, 180000);
    return curl.readAllStandardOutput();
}

// Returns 0 when stat fails. Tests compare inodes before and after a call to show that the file
// was not replaced by a rewrite.
ino_t inodeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

QString settingsPath() { return QDir::homePath() + QStringLiteral("/.claude/settings.json"); }

} // namespace

// Each slot builds its own receiver or controller. init removes the agent settings file before
// every test, so the install tests start from a known state.
class TestAttention : public QObject {
    Q_OBJECT

    static void requireCurl()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/curl"))) QSKIP("curl is not installed");
    }

    // Controller options for a test: everything observable, nothing global.
    struct Probe {
        bool enabled = true;
        bool active = false;
        bool canPost = true;
        int raised = 0;
        QList<Relayed> broadcasts;
        QList<Relayed> pushes;

        // Returns options whose callbacks report the fields and count raises. They never touch the
        // real desktop or the global settings.
        AttentionController::Options options(Notifications* n)
        {
            AttentionController::Options o;
            o.isEnabled = [this] { return enabled; };
            o.isApplicationActive = [this] { return active; };
            o.canPostNotifications = [this] { return canPost; };
            o.raiseApplication = [this] { ++raised; };
            o.notifications = n;
            return o;
        }

        // Replaces the controller's public relay callbacks with recorders, so each relayed notice
        // can be checked by session, title and body.
        void wire(AttentionController& c)
        {
            c.broadcast = [this](const QUuid& id, const QString& t, const QString& b) { broadcasts.append({id, t, b}); };
            c.pushNotify = [this](const QUuid& id, const QString& t, const QString& b) { pushes.append({id, t, b}); };
        }
    };

private slots:
    // Runs before every test slot.
    void init() { QFile::remove(settingsPath()); }

    // Table for the receiver test. For the secret column, "file" means curl reads the header from
    // the secret file with -H @path, an empty value sends no secret, and any other value is sent
    // as a literal header line.
    void theReceiverAnswersEveryPostButActsOnlyOnValidOnes_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("secret"); // "file": the hook's secret file; else a header line or nothing
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("event");
        // The id is written in lower case. The test expects it to be parsed into the same QUuid as
        // the upper-case form.
        const QString id = QStringLiteral("X-Corvanta-Session: 0f8fad5b-d9cb-469f-a165-70867728950e");
        const QString file = QStringLiteral("file");
        QTest::newRow("valid, lower-case id") << "POST" << "/attention" << id << file << QByteArray(R"({"message":"hi"})")
                                               << QByteArray("200") << true;
        QTest::newRow("valid id, no secret") << "POST" << "/attention" << id << QString()
                                             << QByteArray(R"({"message":"hi"})") << QByteArray("403") << false;
        QTest::newRow("valid id, wrong secret")
            << "POST" << "/attention" << id << QStringLiteral("X-Corvanta-Hook-Secret: guessed")
            << QByteArray(R"({"message":"hi"})") << QByteArray("403") << false;
        // In curl, a header name followed by ";" sends that header with an empty value.
        QTest::newRow("valid id, empty secret") << "POST" << "/attention" << id
                                                << QStringLiteral("X-Corvanta-Hook-Secret;")
                                                << QByteArray(R"({"message":"hi"})") << QByteArray("403") << false;
        // With the right secret but no session header the receiver still answers 200 and raises no
        // event. Only a missing or wrong secret gets 403.
        QTest::newRow("no header") << "POST" << "/attention" << QString() << file << QByteArray("{}")
                                   << QByteArray("200") << false;
        QTest::newRow("header not a uuid") << "POST" << "/attention" << QStringLiteral("X-Corvanta-Session: nope")
                                           << file << QByteArray("{}") << QByteArray("200") << false;
        QTest::newRow("other method") << "GET" << "/attention" << id << file << QByteArray() << QByteArray("405")
                                      << false;
        QTest::newRow("other path") << "POST" << "/other" << id << file << QByteArray("{}") << QByteArray("404")
                                    << false;
        // 10 MiB is far above the receiver's 64 KiB body limit (65536 bytes), so the answer is 413
        // and no event follows.
        QTest::newRow("10 MB body") << "POST" << "/attention" << id << file << QByteArray(10 * 1024 * 1024, 'x')
                                    << QByteArray("413") << false;
    }

    void theReceiverAnswersEveryPostButActsOnlyOnValidOnes()
    {
        requireCurl();
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, header);
        QFETCH(QString, secret);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, status);
        QFETCH(bool, event);

        QList<AttentionEvent> events;
        // The "deep/.corvanta" folders do not exist yet, so start must create the parent folders
        // of the port file.
        const QString portFile = TestSupport::makeTempDir() + QStringLiteral("/deep/.corvanta/hook-port");
        AttentionReceiver receiver([&](const AttentionEvent& e) { events.append(e); }, portFile);
        QVERIFY(receiver.start().has_value());
        QVERIFY(receiver.isRunning());
        const QByteArray secretLine = TestSupport::readFile(receiver.secretFilePath());
        // A second start also succeeds and keeps both the secret and the file: the file's bytes
        // stay the same.
        QVERIFY(receiver.start().has_value()); // once only: the same secret
        QCOMPARE(TestSupport::readFile(receiver.secretFilePath()), secretLine);
        QCOMPARE(TestSupport::readFile(portFile), QByteArray::number(receiver.boundPort()));
        QCOMPARE(receiver.server()->limits().stallTimeoutMs, 15000);
        QCOMPARE(receiver.server()->limits().maxBodyBytes, 64 * 1024);
        // One header line with a secret of 32 characters, for this user alone.
        QVERIFY(QRegularExpression(QStringLiteral("^X-Corvanta-Hook-Secret: [A-Za-z0-9_-]{32}\n$"))
                    .match(QString::fromLatin1(secretLine))
                    .hasMatch());
        // The file is 0600 and its folder 0700, so other local users can neither read the secret
        // nor list the folder.
        QCOMPARE(fileMode(receiver.secretFilePath()), 0600);
        QCOMPARE(fileMode(QFileInfo(receiver.secretFilePath()).path()), 0700);

        QStringList extra;
        if (secret == u"file") extra << QStringLiteral("-H") << u'@' + receiver.secretFilePath();
        else if (!secret.isEmpty()) extra << QStringLiteral("-H") << secret;
        if (!header.isEmpty()) extra << QStringLiteral("-H") << header;
        QCOMPARE(curlPost(receiver.boundPort(), extra, body, method, path), status);
        QCOMPARE(events.size(), event ? 1 : 0);
        if (event) {
            QCOMPARE(events[0].message, QStringLiteral("hi"));
            QCOMPARE(events[0].sessionID, QUuid::fromString(QLatin1String("0F8FAD5B-D9CB-469F-A165-70867728950E")));
        }
        // The receiver closes each connection after answering. The count must fall back to zero so
        // that no socket lingers.
        QTRY_COMPARE(receiver.server()->connectionCount(), 0);
    }

    // Another local user knows a session id (agents' command lines show it)
    // and can reach the port, but cannot read the secret: its well-formed
    // post, with or without a try at the secret file, is refused.
    void anotherUsersForgedNoticeIsRefused()
    {
        requireCurl();
        REQUIRE_OTHER_USER(other);
        OtherUser::openTestHome();
        World world;
        const auto s1 = world.add(QStringLiteral("alpha"));
        Probe probe;
        AttentionController controller(world.state.get(), probe.options(nullptr));
        probe.wire(controller);
        // Set after options() were built. The lambda reads it live, so the controller never tries
        // a desktop notice in this test.
        probe.canPost = false;
        controller.start();
        QVERIFY(controller.receiver()->isRunning());
        const quint16 port = controller.receiver()->boundPort();
        const QString secretFile = controller.receiver()->secretFilePath();
        const QString url = QStringLiteral("http://127.0.0.1:%1/attention").arg(port);
        const QString idHeader = QStringLiteral("X-Corvanta-Session: ") + s1->id().toString(QUuid::WithoutBraces);

        // Runs curl as the other user and returns its exit code and stdout. Stdout holds the
        // status, or nothing when curl gave up early.
        const auto runAsOther = [](const QStringList& args) {
            std::unique_ptr<QProcess> p(OtherUser::start(QStringLiteral("/usr/bin/curl"), args));
            waitFinished(*p, 180000);
            return std::pair{p->exitCode(), p->readAllStandardOutput()};
        };
        // The forged body is given inline rather than through stdin, so the other user's curl
        // needs no input.
        const QStringList common{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                 QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-m"),
                                 kCurlSeconds, QStringLiteral("-X"), QStringLiteral("POST"),
                                 QStringLiteral("-H"), idHeader, QStringLiteral("--data-binary"),
                                 QStringLiteral(R"({"message":"forged"})")};
        // The port is reachable: the post arrives and is refused.
        const auto forged = runAsOther(common + QStringList{url});
        QCOMPARE(forged.second, QByteArray("403"));
        // The secret file cannot be read: curl gives up before sending.
        const auto withFile = runAsOther(common + QStringList{QStringLiteral("-H"), u'@' + secretFile, url});
        // Any result but 200 is accepted: curl may fail while reading the header file, or the post
        // may be refused.
        QVERIFY(withFile.second != "200");
        // Gives a stray event time to be handled before the test asserts that none arrived.
        QTest::qWait(200);
        QVERIFY(!s1->needsAttention());
        QVERIFY(probe.broadcasts.isEmpty());
        QVERIFY(probe.pushes.isEmpty());

        // The owner's post with the secret file still gets through.
        QCOMPARE(curlPost(port, {QStringLiteral("-H"), u'@' + secretFile, QStringLiteral("-H"), idHeader},
                          R"({"message":"real"})"),
                 QByteArray("200"));
        QTRY_VERIFY(s1->needsAttention());
        QCOMPARE(probe.broadcasts.size(), 1);
        QCOMPARE(probe.broadcasts[0].body, QStringLiteral("real"));
    }

    // The hook command as written into the agent's settings, run by a real
    // shell and curl against a listener that holds the request open: the
    // secret arrives in its header, and while curl runs no process's command
    // line holds it.
    void theSecretNeverShowsInACommandLine()
    {
        requireCurl();
        AttentionReceiver receiver([](const AttentionEvent&) {}, TestSupport::makeTempDir() + QStringLiteral("/p"));
        QVERIFY(receiver.start().has_value());
        const QByteArray secretLine = TestSupport::readFile(receiver.secretFilePath()).trimmed();
        // trimmed() drops the newline. Skipping the colon and the space after it leaves the bare
        // value: for "Name: abc", indexOf(':') is 4 and mid(6) gives "abc".
        const QByteArray secret = secretLine.mid(secretLine.indexOf(':') + 2);
        QCOMPARE(secret.size(), 32);

        // A plain TCP listener that accepts and never answers. It holds curl alive mid-request
        // while /proc is scanned. The port file points the hook at this listener instead of the
        // receiver.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost));
        const QString portFile = TestSupport::makeTempDir() + QStringLiteral("/hook-port");
        QVERIFY(TestSupport::writeFile(portFile, QByteArray::number(holder.serverPort())));
        QByteArray request;
        QTcpSocket* held = nullptr;
        // Keeps only the latest connection and collects every byte it sends into request.
        connect(&holder, &QTcpServer::newConnection, this, [&] {
            held = holder.nextPendingConnection();
            connect(held, &QTcpSocket::readyRead, this, [&] { request += held->readAll(); });
        });

        QProcess hook;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Any id will do: the holder checks nothing, and the receiver never sees this request.
        env.insert(QStringLiteral("CORVANTA_SESSION_ID"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        hook.setProcessEnvironment(env);
        // Runs the hook command exactly as it is written into the agent's settings, through
        // /bin/sh -c, with the notice JSON on stdin.
        hook.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), ClaudeHookManager::hookCommand(portFile, receiver.secretFilePath())});
        hook.write(R"({"message":"m"})");
        hook.closeWriteChannel();
        // A blank line ends the HTTP headers, so by now curl has sent its headers and is waiting
        // for an answer.
        QTRY_VERIFY_WITH_TIMEOUT(request.contains("\r\n\r\n"), 10000);

        // curl is waiting for the answer now: every command line on the machine.
        int curls = 0;
        // Every process's cmdline is read as raw bytes, with the arguments separated by NULs, so
        // the secret is found wherever it sits. Processes whose cmdline cannot be opened are
        // skipped.
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
        for (const QString& pid : pids) {
            QFile f(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray cmdline = f.readAll();
            QVERIFY2(!cmdline.contains(secret), qPrintable(pid));
            // Counting the waiting curl shows that the scan saw it. Without that, a scan that
            // missed it would pass without proving anything.
            if (cmdline.startsWith("/usr/bin/curl") && cmdline.contains(QByteArray::number(holder.serverPort())))
                ++curls;
        }
        QCOMPARE(curls, 1);
        // The secret must still arrive as a full header line in the request itself.
        QVERIFY(request.contains(secretLine + "\r\n"));
        waitFinished(hook, 10000);
    }

    void aStalledClientIsDropped()
    {
        // A 200 ms stall limit keeps the test short. The handler fails the test if any event
        // arrives from the half-sent request.
        LoopbackHttpServer::Limits limits = AttentionReceiver::defaultLimits();
        limits.stallTimeoutMs = 200;
        AttentionReceiver receiver([](const AttentionEvent&) { QFAIL("no event expected"); },
                                   TestSupport::makeTempDir() + QStringLiteral("/hook-port"), limits);
        QVERIFY(receiver.start().has_value());
        QTcpSocket client;
        bool closed = false;
        connect(&client, &QTcpSocket::disconnected, this, [&] { closed = true; });
        client.connectToHost(QHostAddress::LocalHost, receiver.boundPort());
        // Announces a 100-byte body but sends only 6 bytes, then stops. Only the stall timer can
        // end this connection.
        client.write("POST /attention HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"mess");
        QTRY_VERIFY_WITH_TIMEOUT(closed, 3000);
        QTRY_COMPARE(receiver.server()->connectionCount(), 0);
    }

    // The whole path: the hook in the agent's settings, run by the (fake)
    // agent through a real shell and curl, to the flag, the relays, the
    // desktop notice and back through a click.
    void theRealHookReachesTheSessionAndTheDesktop()
    {
        requireCurl();
        // The desktop leg needs the fake notification server on a private bus, and the fake agent
        // needs node.
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) QSKIP("node is not installed");
        FakeNotificationServer server;
        QVERIFY(server.isRegistered());
        Notifications notifications;
        QTRY_VERIFY(notifications.isServiceAvailable());
        World world;
        const auto s1 = world.add(QStringLiteral("alpha"));
        const auto s2 = world.add(QStringLiteral("beta"));
        // Selecting s2 keeps s1's notice from being suppressed for being in view, and lets the
        // click below be seen switching the selection.
        world.state->setSelectedSessionID(s2->id());

        Probe probe;
        AttentionController::Options options = probe.options(&notifications);
        // With no override, the controller asks the Notifications service whether it can post. The
        // fake server answers that question.
        options.canPostNotifications = nullptr; // the real check: the fake server answers
        AttentionController controller(world.state.get(), options);
        probe.wire(controller);
        controller.start();
        QVERIFY(controller.receiver()->isRunning());
        // Without a portFilePath option the controller writes the port under the home folder,
        // where the hook command looks for it.
        QCOMPARE(TestSupport::readFile(QDir::homePath() + QStringLiteral("/.corvanta/hook-port")),
                 QByteArray::number(controller.receiver()->boundPort()));
        QVERIFY(ClaudeHookManager::hasCorvantaHook(*controller.settings().read()));

        // Feeds the fake agent a "notify" line and then "exit 0" on stdin, with the session id in
        // its environment as the agent's hook would have it.
        auto runAgentNotify = [&](const QString& message) {
            QProcess claude;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("CORVANTA_SESSION_ID"), s1->id().toString(QUuid::WithoutBraces));
            claude.setProcessEnvironment(env);
            claude.start(TestSupport::fakesDir() + QStringLiteral("/claude"), QStringList());
            claude.write("notify " + message.toUtf8() + "\nexit 0\n");
            claude.closeWriteChannel();
            waitFinished(claude, 20000);
        };

        runAgentNotify(QStringLiteral("Claude needs permission"));
        QTRY_VERIFY(s1->needsAttention());
        QVERIFY(!s2->needsAttention());
        const Relayed expected{s1->id(), QStringLiteral("alpha"), QStringLiteral("Claude needs permission")};
        QCOMPARE(probe.broadcasts, QList<Relayed>{expected});
        QCOMPARE(probe.pushes, QList<Relayed>{expected});
        QTRY_COMPARE(server.calls().size(), 1);
        const auto first = server.calls()[0];
        QCOMPARE(first.summary, QStringLiteral("alpha"));
        QCOMPARE(first.body, QStringLiteral("Claude needs permission"));
        // In the freedesktop notification protocol, a replaces id of 0 asks for a new notice.
        QCOMPARE(first.replacesId, 0u);

        runAgentNotify(QStringLiteral("Still waiting"));
        QTRY_COMPARE(server.calls().size(), 2);
        // The second notice for the same session replaces the first by its id, so one session
        // shows at most one notice.
        QCOMPARE(server.calls()[1].replacesId, first.id); // one notice per session

        // A click on the notice selects s1, clears its flag and raises the window once.
        server.emitActionInvoked(first.id);
        QTRY_COMPARE(world.state->selectedSessionID(), std::optional<QUuid>(s1->id()));
        QVERIFY(!s1->needsAttention()); // selecting clears it
        QCOMPARE(probe.raised, 1);

        // A session closed meanwhile: only the window comes up.
        world.state->removeSession(s1.data());
        server.emitActionInvoked(first.id);
        QTRY_COMPARE(probe.raised, 2);
        QCOMPARE(world.state->selectedSessionID(), std::optional<QUuid>(s2->id()));
    }

    // Whether a notification service answers is known beforehand: an event
    // costs one asynchronous Notify on the bus and nothing else.
    void noBusCallPerEventBeyondTheNotice()
    {
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        FakeNotificationServer server;
        Notifications notifications;
        QTRY_VERIFY(notifications.isServiceAvailable());
        World world;
        QList<AgentSessionPtr> sessions;
        for (int i = 0; i < 5; ++i) sessions << world.add(QStringLiteral("s%1").arg(i));
        Probe probe;
        AttentionController::Options options = probe.options(&notifications);
        options.canPostNotifications = nullptr; // the real check
        AttentionController controller(world.state.get(), options);
        probe.wire(controller);

        // The monitor starts after setup, so only calls made by the five handle() calls are
        // counted. The list must be exactly five Notify calls and nothing else, such as a check
        // whether the service is present.
        BusCallMonitor monitor(QDBusConnection::sessionBus());
        if (!monitor.start()) QSKIP("dbus-monitor cannot watch this bus");
        // handle() is called directly, so no receiver or hook is needed and start() is never
        // called.
        for (const auto& s : std::as_const(sessions)) controller.handle({s->id(), QStringLiteral("waiting")});
        QTRY_COMPARE(server.calls().size(), 5);
        QCOMPARE(monitor.callsSinceLastMark(), QStringList(5, QStringLiteral("org.freedesktop.Notifications.Notify")));
    }

    // relayed means the broadcast and push callbacks each fire once. shown means a desktop notice
    // is posted. The table shows that only being in front with the session selected suppresses the
    // notice alone, while muting or turning notices off suppresses both, and a missing service
    // still relays.
    void whatAnEventReaches_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("canPost");
        QTest::addColumn<bool>("relayed");
        QTest::addColumn<bool>("shown");
        //                                 enabled muted  active selected canPost relayed shown
        QTest::newRow("in the background") << true << false << false << false << true << true << true;
        QTest::newRow("in front, other session") << true << false << true << false << true << true << true;
        QTest::newRow("selected but behind") << true << false << false << true << true << true << true;
        QTest::newRow("in front and selected") << true << false << true << true << true << true << false;
        QTest::newRow("muted") << true << true << false << false << true << false << false;
        QTest::newRow("notices off") << false << false << false << false << true << false << false;
        QTest::newRow("no notification service") << true << false << false << false << false << true << false;
    }

    void whatAnEventReaches()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, muted);
        QFETCH(bool, active);
        QFETCH(bool, selected);
        QFETCH(bool, canPost);
        QFETCH(bool, relayed);
        QFETCH(bool, shown);
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        FakeNotificationServer server;
        Notifications notifications;
        QTRY_VERIFY(notifications.isServiceAvailable());
        World world;
        const auto s = world.add(QStringLiteral("target"));
        const auto other = world.add(QStringLiteral("other"));
        world.state->setSelectedSessionID(selected ? s->id() : other->id());
        s->setMuteAttention(muted);

        Probe probe;
        probe.enabled = enabled;
        probe.active = active;
        probe.canPost = canPost;
        AttentionController controller(world.state.get(), probe.options(&notifications));
        probe.wire(controller);
        controller.start();

        // An event for an unknown id must have no effect, so the expected counts come from the
        // second event alone.
        controller.handle({QUuid::createUuid(), QStringLiteral("unknown session")});
        controller.handle({s->id(), QStringLiteral("msg")});
        // The session's flag is set even when the event is muted, turned off or suppressed.
        QVERIFY(s->needsAttention()); // whatever the settings say
        QCOMPARE(probe.broadcasts.size(), relayed ? 1 : 0);
        QCOMPARE(probe.pushes.size(), relayed ? 1 : 0);
        if (shown) {
            QTRY_COMPARE(server.calls().size(), 1);
            const QString idText = s->id().toString(QUuid::WithoutBraces).toUpper();
            QCOMPARE(server.calls()[0].summary, QStringLiteral("target"));
            QCOMPARE(server.calls()[0].body, QStringLiteral("msg"));
            // A click on the shown notice raises the window once and selects the target session.
            server.emitActionInvoked(server.calls()[0].id);
            QTRY_COMPARE(probe.raised, 1);
            QCOMPARE(world.state->selectedSessionID(), std::optional<QUuid>(s->id()));
            Q_UNUSED(idText);
        } else {
            // Gives an asynchronous Notify time to reach the fake server before the test asserts
            // that none came.
            QTest::qWait(100);
            QCOMPARE(server.calls().size(), 0);
        }
    }

    void theHookIsInstalledAndRemovedWithoutDisturbingTheFile()
    {
        World world;
        Probe probe;
        const QString path = settingsPath();
        // A foreign Notification hook, an empty Stop list and an unrelated key must all survive
        // both the install and the removal.
        const QByteArray original = R"({"hooks": {"Notification": [{"matcher": "", "hooks": [{"type": "command", "command": "notify-send hi"}]}], "Stop": []}, "model": "opus"})";
        QVERIFY(TestSupport::writeFile(path, original));
        AttentionController controller(world.state.get(), probe.options(nullptr));

        // The new entry is appended after the existing one, which keeps its place at index 0.
        controller.applyEnabled(true);
        auto read = controller.settings().read();
        QVERIFY(read.has_value());
        QJsonObject object = ClaudeSettingsFile::toJsonObject(*read);
        auto list = object.value("hooks").toObject().value("Notification").toArray();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].toObject().value("hooks").toArray()[0].toObject().value("command").toString(),
                 QStringLiteral("notify-send hi"));
        QVERIFY(ClaudeHookManager::isCorvantaEntry(ClaudeSettingsFile::fromJsonObject(list[1].toObject())));
        QCOMPARE(object.value("model").toString(), QStringLiteral("opus"));
        QVERIFY(object.value("hooks").toObject().contains("Stop"));

        // Enabling again finds nothing to change and leaves the file alone.
        const ino_t written = inodeOf(path);
        controller.applyEnabled(true);
        QCOMPARE(inodeOf(path), written);

        // Disabling removes only the hook's own entry, and the foreign hook stays. A second
        // disable finds nothing to remove and leaves the inode as it is.
        controller.applyEnabled(false);
        read = controller.settings().read();
        object = ClaudeSettingsFile::toJsonObject(*read);
        list = object.value("hooks").toObject().value("Notification").toArray();
        QCOMPARE(list.size(), 1);
        QVERIFY(!ClaudeHookManager::isCorvantaEntry(ClaudeSettingsFile::fromJsonObject(list[0].toObject())));
        const ino_t removed = inodeOf(path);
        controller.applyEnabled(false); // nothing of ours: not rewritten
        QCOMPARE(inodeOf(path), removed);

        // A missing file is created holding just the hook.
        QFile::remove(path);
        controller.applyEnabled(false);
        QVERIFY(!QFile::exists(path));
        controller.applyEnabled(true);
        read = controller.settings().read();
        object = ClaudeSettingsFile::toJsonObject(*read);
        QCOMPARE(object.keys(), QStringList{QStringLiteral("hooks")});
        QCOMPARE(object.value("hooks").toObject().value("Notification").toArray().size(), 1);
    }

    // Four shapes the manager must refuse to change: invalid JSON, a top-level array, "hooks" as
    // an array, and a Notification entry that is a string.
    void settingsWeCannotUnderstandAreLeftByteForByte_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"hooks\": { oops");
        QTest::newRow("a list") << QByteArray("[]");
        QTest::newRow("hooks is a list") << QByteArray(R"({"hooks": [], "x": 1})");
        QTest::newRow("Notification holds a text")
            << QByteArray(R"({"hooks": {"Notification": ["X-Corvanta-Session"]}})");
    }

    // After both enable and disable the content is byte for byte the same and the inode is
    // unchanged, so the file was neither edited nor replaced.
    void settingsWeCannotUnderstandAreLeftByteForByte()
    {
        QFETCH(QByteArray, content);
        World world;
        Probe probe;
        QVERIFY(TestSupport::writeFile(settingsPath(), content));
        const ino_t before = inodeOf(settingsPath());
        AttentionController controller(world.state.get(), probe.options(nullptr));
        controller.applyEnabled(true);
        controller.applyEnabled(false);
        QCOMPARE(TestSupport::readFile(settingsPath()), content);
        QCOMPARE(inodeOf(settingsPath()), before);
    }

    // A receiver that cannot start is logged; the hook still follows the setting.
    void aReceiverThatCannotStartDoesNotStopTheRest()
    {
        World world;
        Probe probe;
        // A regular file used as a folder name, so no path beneath it can be created.
        const QString blocker = TestSupport::makeTempDir() + QStringLiteral("/file");
        QVERIFY(TestSupport::writeFile(blocker, "x"));
        AttentionController::Options o = probe.options(nullptr);
        o.portFilePath = blocker + QStringLiteral("/hook-port"); // below a file: cannot be written
        AttentionController controller(world.state.get(), o);
        // The warning is expected. The test passes only if start() goes on to install the hook
        // despite the failed receiver.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^AttentionReceiver failed to start: ")));
        controller.start();
        QVERIFY(ClaudeHookManager::hasCorvantaHook(*controller.settings().read()));
    }

    // The secret is for one run: the quit's runtime-files stage removes it,
    // after the children have ended and before the settings are written.
    void theSecretFileGoesAtQuit()
    {
        World world;
        Probe probe;
        AttentionController controller(world.state.get(), probe.options(nullptr));
        controller.start();
        const QString secret = controller.receiver()->secretFilePath();
        // The secret lives under XDG_RUNTIME_DIR, unlike the port file, which stays after quit.
        QCOMPARE(secret, qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/corvanta-hook/hook-secret"));
        QVERIFY(QFileInfo::exists(secret));
        const QString portFile = controller.receiver()->portFilePath();
        QObject stages;
        std::optional<bool> whileChildrenEnd, beforeSettings;
        QuitTasks::shared().add(QuitTasks::Stage::endChildren, QStringLiteral("test: children"), &stages,
                                [&](const QDeadlineTimer&) { whileChildrenEnd = QFileInfo::exists(secret); });
        QuitTasks::shared().add(QuitTasks::Stage::writeSettings, QStringLiteral("test: settings"), &stages,
                                [&](const QDeadlineTimer&) { beforeSettings = QFileInfo::exists(secret); });
        // Runs every registered stage in order, within a 5 s deadline.
        QuitTasks::shared().runAll(QDeadlineTimer(5000));
        QCOMPARE(whileChildrenEnd, std::optional<bool>(true));
        QCOMPARE(beforeSettings, std::optional<bool>(false));
        QVERIFY(!QFileInfo::exists(secret));
        QVERIFY(QFileInfo::exists(portFile)); // names a port nobody listens on, as after any run
    }

    // The text "no" is not a boolean, so the setting stays on. Only a stored boolean false turns
    // it off.
    void theSettingDefaultsToOn()
    {
        auto* d = new UserDefaults(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        UserDefaults::setStandard(d);
        QVERIFY(AttentionController::defaultIsEnabled());
        d->set(QStringLiteral("attentionNotificationsEnabled"), QStringLiteral("no"));
        QVERIFY(AttentionController::defaultIsEnabled());
        d->set(QStringLiteral("attentionNotificationsEnabled"), false);
        QVERIFY(!AttentionController::defaultIsEnabled());
        d->set(QStringLiteral("attentionNotificationsEnabled"), true);
        QVERIFY(AttentionController::defaultIsEnabled());
    }
};

CORVANTA_DBUS_TEST_GUILESS_MAIN(TestAttention)
#include "tst_attention.moc"
