// The tailnet publications live only as long as the application, with real
// processes of the application and the fake `tailscale`: killed, hung up on,
// or left without its X server, nothing of it stays published.

#include "PhoneClients.h"
#include "common/FakeTailscale.h"
#include "common/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {

// The pairing code the application finds in its settings (no keyring runs).
const QString kCode = QStringLiteral("Xq3-_abcdefghijklmnopqrstuvwxyz0");

// An X server of the test's own, which the test can take away.
class OwnXServer {
public:
    // Picks a display number from a starting point taken from the process id, skipping any number
    // with a lock file or socket, and starts Xvfb there; if Xvfb is missing or fails to start,
    // display stays empty. Example: pid 1234 gives 1234 % 300 = 34, so the search begins at :134
    // and can reach :999.
    OwnXServer()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) return;
        for (int n = 100 + int(::getpid() % 300); n < 1000; ++n) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            m_server.start(xvfb, {QStringLiteral(":%1").arg(n), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                  QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24")});
            if (!m_server.waitForStarted(60000)) return;
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            // Waits for the socket to appear or for Xvfb to quit; the Running check afterwards
            // tells the two apart, so only a server that is still up and has its socket is taken.
            if (QTest::qWaitFor([&] { return QFileInfo::exists(socket) || m_server.state() == QProcess::NotRunning; },
                                60000)
                && m_server.state() == QProcess::Running) {
                display = QStringLiteral(":%1").arg(n);
                return;
            }
            // Taken meanwhile by another server: try the next number.
            m_server.waitForFinished(5000);
        }
    }
    ~OwnXServer() { lose(); }

    // Kills the server outright rather than asking it to stop; this returns at once if it is
    // already gone, so the destructor can call it again after a test has.
    void lose()
    {
        if (m_server.state() == QProcess::NotRunning) return;
        m_server.kill();
        m_server.waitForFinished(10000);
    }

    // The test skips on empty rather than failing.
    QString display; // empty: none could be started

private:
    QProcess m_server;
};

} // namespace

// Each row starts the real application with a private home, settings that turn remote access on
// and the fake `tailscale` on the path. It waits until the application has published its phone
// port and, for the preview row, pairs a phone client and starts a preview. It then ends the
// application in that row's way and checks that every publication the fake knows of is gone.
class TestPublicationEnds : public QObject {
    Q_OBJECT

    QString m_program = TestSupport::binaryDir() + QStringLiteral("/src/corvanta");

    // A home of its own with remote access on, the fake `tailscale` first on
    // the search path and no session bus.
    QProcessEnvironment environment(const FakeTailscale& fake, const QString& display) const
    {
        // Each call makes a fresh root, so no run sees another's settings or state.
        const QString root = TestSupport::makeTempDir(QStringLiteral("app"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto folder = [&](const char* name) {
            const QString path = root + u'/' + QLatin1String(name);
            QDir().mkpath(path);
            // Owner-only permissions, as the XDG base directory rules require of the runtime
            // directory.
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            return path;
        };
        env.insert(QStringLiteral("HOME"), folder("home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder("cache"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), folder("state"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder("run"));
        // Putting the fake's folder first makes every `tailscale` the application runs resolve to
        // the fake.
        env.insert(QStringLiteral("PATH"), fake.dir() + u':' + env.value(QStringLiteral("PATH")));
        // The bus address points nowhere, so the pairing code can only come from the settings file
        // written below.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/session-bus"));
        // Without a test X server the application runs offscreen; with one it must use xcb on that
        // display, and Wayland is removed so it cannot pick another display that would survive
        // lose().
        if (display.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            env.insert(QStringLiteral("DISPLAY"), display);
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        // Same path as XDG_CONFIG_HOME above, so the application finds these settings.
        QDir().mkpath(root + QStringLiteral("/config/corvanta"));
        const QJsonObject settings{{QStringLiteral("remoteEnabled"), true},
                                   {QStringLiteral("remotePairingToken"), kCode}};
        TestSupport::writeFile(root + QStringLiteral("/config/corvanta/corvanta.json"),
                               QJsonDocument(settings).toJson());
        return env;
    }

    // An empty string stands for nothing published, which keeps the waits below to one comparison.
    static QString published(const FakeTailscale& fake, int port) { return fake.published(port).value_or(QString()); }

private slots:
    void initTestCase() { QVERIFY2(QFileInfo(m_program).isExecutable(), qPrintable(m_program)); }

    void init()
    {
        // The phone server's port is fixed; with it taken, nothing would be
        // published to begin with.
        QTcpServer probe;
        // The probe closes when init returns, freeing the port again before the application
        // starts.
        if (!probe.listen(QHostAddress::LocalHost, 8787)) QSKIP("port 8787 is taken on this machine");
    }

    void endsWithTheApplication_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("withPreview");
        // Only the first row opens a preview; the hangup row alone also checks the exit status.
        QTest::newRow("SIGKILL, with a preview") << QStringLiteral("kill") << true;
        QTest::newRow("SIGHUP") << QStringLiteral("hangup") << false;
        QTest::newRow("lost X server") << QStringLiteral("display") << false;
    }
    void endsWithTheApplication()
    {
        QFETCH(QString, end);
        QFETCH(bool, withPreview);
        if (withPreview && !PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        std::unique_ptr<OwnXServer> x;
        if (end == QLatin1String("display")) {
            x = std::make_unique<OwnXServer>();
            if (x->display.isEmpty()) QSKIP("no Xvfb");
        }
        FakeTailscale fake;
        QProcess app;
        app.setProcessEnvironment(environment(fake, x ? x->display : QString()));
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(m_program, {});
        QVERIFY(app.waitForStarted(60000));
        // Kills the application on any early return, such as a failed check, so it never outlives
        // the test.
        const auto stop = qScopeGuard([&] {
            if (app.state() == QProcess::NotRunning) return;
            app.kill();
            app.waitForFinished(10000);
        });
        QByteArray output;
        // Collects everything the application printed and returns its last 8000 bytes with the
        // fake's run log, for failure messages.
        const auto said = [&] {
            output += app.readAll();
            return QString::fromLocal8Bit(output.right(8000)) + QStringLiteral("\ntailscale runs: ") + fake.log().join(u'|');
        };

        // The whole application starts first: minutes on a busy machine.
        QTRY_VERIFY2_WITH_TIMEOUT(published(fake, 443) == QLatin1String("127.0.0.1:8787"), qPrintable(said()), 300000);
        // Only listens, on a free port, to give the preview a real port to publish.
        QTcpServer devServer;
        std::unique_ptr<PhoneClients> phones;
        if (withPreview) {
            QVERIFY(devServer.listen(QHostAddress::LocalHost));
            phones = std::make_unique<PhoneClients>();
            phones->open(QStringLiteral("A"), 8787);
            QVERIFY(phones->opened(QStringLiteral("A"), 120000));
            phones->send(QStringLiteral("A"), "{\"t\":\"pair\",\"token\":\"" + kCode.toUtf8() + "\"}");
            // Pairing must bring at least two messages, the first of them `paired`, before a
            // preview may be started.
            QVERIFY(phones->waitMessages(QStringLiteral("A"), 2, 120000).value(0).startsWith("{\"t\":\"paired\""));
            phones->send(QStringLiteral("A"),
                         "{\"t\":\"startPreview\",\"port\":" + QByteArray::number(devServer.serverPort()) + "}");
            QTRY_VERIFY2_WITH_TIMEOUT(published(fake, 8443) == QStringLiteral("localhost:%1").arg(devServer.serverPort()),
                                      qPrintable(said()), 120000);
        }

        // SIGKILL leaves the application no chance to clean up, so whatever withdraws the
        // publications has to work without it.
        if (end == QLatin1String("kill")) ::kill(pid_t(app.processId()), SIGKILL);
        else if (end == QLatin1String("hangup")) ::kill(pid_t(app.processId()), SIGHUP);
        else x->lose();
        QVERIFY2(app.waitForFinished(60000), qPrintable(said()));
        if (end == QLatin1String("hangup")) {
            // The ordered quit ran, as for SIGTERM: the application returned.
            QCOMPARE(app.exitStatus(), QProcess::NormalExit);
            QCOMPARE(app.exitCode(), 0);
        }
        // Its tailscale runs end with it, however long a busy machine takes.
        QTRY_VERIFY2_WITH_TIMEOUT(published(fake, 443).isEmpty() && published(fake, 8443).isEmpty(), qPrintable(said()),
                                  120000);
        QVERIFY(!fake.background(443));
    }
};

// The test process needs no GUI of its own; only the started application uses a platform plugin.
QTEST_GUILESS_MAIN(TestPublicationEnds)
#include "tst_publicationends.moc"
