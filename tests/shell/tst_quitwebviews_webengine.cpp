// Quit ends the application once its web views have been shown (the agent's
// browser and the localhost preview, each in its own native window): from
// the menu, from Ctrl+Q and by SIGTERM, with the status item shown and
// without, run after run, and with both pages still loading from a server
// that never answers: exit code 0, no crash. The application's own entry
// runs in a child process of this test, under the test's X server with a
// tray host of its own.

#include "ShellTestSupport.h"
#include "../browser/BrowserFixtureServer.h"
#include "../browser/PageProgress.h"
#include "../browser/SilentServer.h"
#include "common/ProgressWait.h"

#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "browser/LocalhostPanelModel.h"
#include "browser/LocalhostPanelView.h"
#include "model/AgentSession.h"
#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "shell/Application.h"
#include "shell/MainView.h"
#include "shell/MenuBarController.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>

#include <csignal>

namespace {

QString stateDir() { return QDir::homePath() + QStringLiteral("/quit-webviews"); }
QString readyFile() { return stateDir() + QStringLiteral("/ready"); }
QString menuQuitFile() { return stateDir() + QStringLiteral("/quit-from-menu"); }
QString endedFile() { return stateDir() + QStringLiteral("/loop-ended"); }

bool press(const char* keys)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(keys)});
    return xdotool.waitForFinished(EventWaits::minimumMs) && xdotool.exitCode() == 0;
}

} // namespace

class TestQuitWebViews : public QObject {
    Q_OBJECT

    QProcess m_trayHost;
    BrowserFixtureServer m_server;
    SilentServer m_silent;
    QString m_base;

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("needs an X server");
        for (const char* tool : {"xdotool", "trayer"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1 is missing (see .ci/debian-packages.txt)").arg(QLatin1String(tool))));
        ShellTestSupport::installFakeClaude();
        m_trayHost.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"),
                                                    QStringLiteral("--align"), QStringLiteral("right"),
                                                    QStringLiteral("--widthtype"), QStringLiteral("request"),
                                                    QStringLiteral("--height"), QStringLiteral("24")});
        QVERIFY(m_trayHost.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
        m_base = m_server.start();
        QVERIFY(!m_base.isEmpty());
        QVERIFY(m_silent.isListening());
    }

    void cleanupTestCase()
    {
        m_trayHost.terminate();
        m_trayHost.waitForFinished(5000);
    }

    void quitEndsTheApplication_data()
    {
        QTest::addColumn<QString>("quitBy"); // "menu", "key" (Ctrl+Q) or "signal" (SIGTERM)
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("loading"); // the pages' server never answers
        for (int run = 1; run <= 3; ++run) {
            QTest::addRow("menu, status item shown, run %d", run) << "menu" << true << false;
            QTest::addRow("Ctrl+Q, status item shown, run %d", run) << "key" << true << false;
            QTest::addRow("menu, no status item, run %d", run) << "menu" << false << false;
            QTest::addRow("Ctrl+Q, no status item, run %d", run) << "key" << false << false;
        }
        QTest::addRow("SIGTERM, no status item") << "signal" << false << false;
        QTest::addRow("menu, no status item, pages still loading") << "menu" << false << true;
        QTest::addRow("Ctrl+Q, status item shown, pages still loading") << "key" << true << true;
        QTest::addRow("SIGTERM, status item shown, pages still loading") << "signal" << true << true;
    }
    void quitEndsTheApplication()
    {
        QFETCH(QString, quitBy);
        QFETCH(bool, tray);
        QFETCH(bool, loading);
        QDir(stateDir()).removeRecursively();
        QVERIFY(QDir().mkpath(stateDir()));
        static int launch = 0;
        ++launch;
        const QString agentPath = QStringLiteral("/agent-%1").arg(launch);
        const QString previewPath = QStringLiteral("/preview-%1").arg(launch);

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUIT_TEST_AGENT_PAGE"),
                   loading ? m_silent.page(agentPath) : m_base + QStringLiteral("/titled.html"));
        env.insert(QStringLiteral("QUIT_TEST_PREVIEW_PAGE"),
                   loading ? m_silent.page(previewPath) : m_base + QStringLiteral("/untitled.html"));
        env.insert(QStringLiteral("QUIT_TEST_LOADING"), loading ? QStringLiteral("1") : QStringLiteral("0"));
        env.insert(QStringLiteral("QUIT_TEST_TRAY"), tray ? QStringLiteral("1") : QStringLiteral("0"));
        app.setProcessEnvironment(env);
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        auto stop = qScopeGuard([&] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        // Both pages shown in their panels (loaded, or asked for and still
        // loading), the window active. A slow machine is slow, not silent:
        // the wait ends only when the child has said nothing for a while.
        EventWaits::ChildMessages messages(app);
        QVERIFY2(EventWaits::waitWhileProgressing(
                     [&] {
                         return QFile::exists(readyFile())
                             && (!loading || (m_silent.asked(agentPath) && m_silent.asked(previewPath)));
                     },
                     messages),
                 "the application did not get ready and says nothing");
        QCOMPARE(TestSupport::readFile(readyFile()), tray ? QByteArray("status item shown") : QByteArray("no status item"));

        QElapsedTimer clock;
        clock.start();
        if (quitBy == u"key") QVERIFY(press("ctrl+q"));
        else if (quitBy == u"menu") QVERIFY(TestSupport::writeFile(menuQuitFile(), "now"));
        else QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        // A quit held by its web views never ends.
        QVERIFY2(EventWaits::waitForChildEnd(app, messages), "the application is still running");
        qInfo("quit took %lld ms", clock.elapsed());
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        // The event loop ended and the quit step's signal was delivered.
        QCOMPARE(TestSupport::readFile(endedFile()), QByteArray("ended"));
    }
};

namespace {

QMainWindow* mainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(w))
            if (qobject_cast<MainView*>(window->centralWidget()))
                return window;
    return nullptr;
}

QAction* quitAction(QMainWindow* window)
{
    for (QAction* a : window->menuBar()->findChildren<QAction*>())
        if (a->text() == u"Quit corvanta")
            return a;
    return nullptr;
}

// The child: the application's entry with one terminal session whose agent
// browser has loaded a page and whose preview shows another, both panels
// open; it says when all is shown, and quits from the menu when asked.
int runEntry(int argc, char** argv)
{
    raiseAnswerDeadline(); // the test waits for the agent's page itself
    CorvantaApp::Options options;
    // A busy machine's quit may outlast the signal's bound, whose end is
    // no normal quit: the test waits for the quit itself.
    options.signalQuitBound = std::chrono::hours(1);
    options.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    options.panes.terminal = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
    options.onFirstPaint = [] {
        const bool tray = qEnvironmentVariable("QUIT_TEST_TRAY") == u"1";
        AppearanceManager::shared().setShowMenuBarIcon(tray);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { TestSupport::writeFile(endedFile(), "ended"); });
        QMainWindow* window = mainWindow();
        auto* view = qobject_cast<MainView*>(window->centralWidget());
        const bool loading = qEnvironmentVariable("QUIT_TEST_LOADING") == u"1";
        AgentSessionPtr session = view->state()->createSession(AgentKind::claude, std::nullopt,
                                                               TestSupport::makeTempDir(QStringLiteral("s")),
                                                               std::nullopt, ChatStyle::terminal);
        session->setLocalhostURL(qEnvironmentVariable("QUIT_TEST_PREVIEW_PAGE"));
        session->setShowLocalhostPanel(true);
        reportPageProgress();
        auto agentLoaded = std::make_shared<bool>(false);
        BrowserController* browser = BrowserMCPServer::shared().controller(session->id());
        browser->navigate(qEnvironmentVariable("QUIT_TEST_AGENT_PAGE"), [agentLoaded](BrowserToolResult r) {
            *agentLoaded = r.kind == BrowserToolResult::Kind::text;
            // Still loading at the quit, it hears that its browser closed.
            qInfo("agent page: %s", qPrintable(r.text));
        });
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, qApp, [window, agentLoaded, tray, loading] {
            if (QFile::exists(menuQuitFile())) {
                QFile::remove(menuQuitFile());
                if (QAction* quit = quitAction(window)) quit->trigger();
                return;
            }
            if (QFile::exists(readyFile())) return;
            auto* preview = window->findChild<LocalhostPanelView*>();
            if (!preview) return;
            const WebViewLoadState shown = loading ? WebViewLoadState::loading() : WebViewLoadState::loaded();
            if ((!loading && !*agentLoaded) || preview->model()->loadState() != shown) return;
            if (tray && !MenuBarController::shared().isVisible()) return;
            window->activateWindow();
            window->menuBar()->setFocus();
            if (!window->isActiveWindow()) return;
            // Whole or not at all: the test reads it as soon as it exists.
            QSaveFile ready(readyFile());
            if (ready.open(QIODevice::WriteOnly)) {
                ready.write(tray ? "status item shown" : "no status item");
                ready.commit();
            }
        });
        poll->start(50);
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

int main(int argc, char** argv) { return ShellTestSupport::mainWithEntry<TestQuitWebViews>(argc, argv, runEntry); }

#include "tst_quitwebviews_webengine.moc"
