// The application object: creation order and start-up tasks (through the
// "corvanta.startup" log), the update alert, the navigation hook, the quit step.

#include "ShellAppOptions.h"
#include "ShellTestSupport.h"
#include "common/FakeTailscale.h"

#include "agents/TerminalSessionView.h"
#include "model/AppState.h"
#include "model/BrowserMCPRegistration.h"
#include "platform/Notifications.h"
#include "platform/UserDefaults.h"
#include "shell/Application.h"
#include "shell/MainView.h"
#include "shell/MenuBarController.h"
#include "browser/BrowserMCPServer.h"
#include "model/AppearanceManager.h"
#include "remote/LiveActivityController.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QGuiApplication>
#include <QScreen>
#include <QMessageBox>
#include <QPushButton>

using namespace ShellTestSupport;

namespace {
// Messages of the startup category collected by capture, in arrival order. init() clears it before
// each test.
QStringList g_log;
// The handler that was installed before capture. cleanupTestCase() puts it back.
QtMessageHandler g_previous = nullptr;

// Only the startup category goes into g_log. Every other message goes to the previous handler, or
// is dropped if there was none.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && QByteArray(context.category) == "corvanta.startup")
        g_log << message;
    else if (g_previous)
        g_previous(type, context, message);
}
} // namespace

// Each test builds the application object from quiet options and checks its start-up steps,
// windows and quit step, mostly through the captured log.
class TestStartup : public QObject {
    Q_OBJECT

    QString m_claudeLog;

    // The options every test starts from. quitStep takes a copy and changes it.
    static CorvantaApp::Options quietOptions() { return ShellAppOptions::quiet(); }

    // The version run of start-up task 1 must be over before the application
    // object goes: the updater's own continuation needs it alive.
    static void waitForVersionRun()
    {
        // Polls for up to 15 s for the line that closes task 1.
        QTRY_VERIFY_WITH_TIMEOUT(indexOf(QStringLiteral("task 1: claude version known")) >= 0, 15000);
    }

    // Index of the first captured line that starts with prefix, or -1. Matching on a prefix lets
    // tests ignore what follows, such as the on/off detail of task 1.
    static int indexOf(const QString& prefix)
    {
        for (int i = 0; i < g_log.size(); ++i)
            if (g_log[i].startsWith(prefix)) return i;
        return -1;
    }

private slots:
    void initTestCase()
    {
        // The two variables give the fake a call log and a version string. creationAndStartupOrder
        // reads calls.log to see which arguments it received.
        installFakeClaude();
        m_claudeLog = TestSupport::makeTempDir(QStringLiteral("claude")) + QStringLiteral("/calls.log");
        qputenv("FAKE_CLAUDE_LOG", m_claudeLog.toUtf8());
        qputenv("FAKE_CLAUDE_VERSION", "1.2.3");
        // Turns on debug messages of the startup category, which is where the lines the tests look
        // for come from.
        QLoggingCategory::setFilterRules(QStringLiteral("corvanta.startup.debug=true"));
        // The returned handler is kept so messages of other categories still reach it.
        g_previous = qInstallMessageHandler(capture);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previous); }

    // Each test searches only the lines it produced itself.
    void init() { g_log.clear(); }

    void creationAndStartupOrder()
    {
        // Automatic update checks are off, so the version run must be the only call to the fake.
        UserDefaults::standard().set(QStringLiteral("claudeAutoCheckUpdates"), false);
        {
            CorvantaApp app(quietOptions());
            app.showMainWindow();
            QVERIFY(QTest::qWaitForWindowExposed(app.window()));
            // The app stays alive until task 1 has finished.
            QTRY_VERIFY_WITH_TIMEOUT(indexOf(QStringLiteral("task 1: claude version known")) >= 0, 15000);
            QCOMPARE(app.window()->minimumSize(), QSize(800, 500));
            QVERIFY(app.claude()->currentVersion().has_value());
        }
        // Expected prefixes in order: creation steps, then the window, then numbered tasks with
        // change handlers between them, and git status polls only after the first paint.
        const QStringList order{
            "create: claude updater",
            "create: software-update controller",
            "create: application delegate",
            "create: setting claudeAutoCheckUpdates",
            "create: setting attentionNotificationsEnabled",
            "create: application state",
            "create: remote controller",
            "create: attention controller",
            "create: live-activity controller",
            "window: main window",
            "task 1: claude version refresh",
            "task 2: attention controller start",
            "task 3: browser server",
            "change handler: attentionNotificationsEnabled",
            "task 4: codex todo watch",
            "task 5: live-activity observation and reconciliation",
            "task 6: menu-bar item",
            "change handler: showMenuBarIcon",
            "after first paint: git status polls",
        };
        // Each step must be found after the previous one. A missing step gives -1, which is never
        // greater than last, so it fails too.
        int last = -1;
        for (const QString& step : order) {
            const int at = indexOf(step);
            QVERIFY2(at > last, qPrintable(step + QStringLiteral(" out of order in:\n") + g_log.join(u'\n')));
            last = at;
        }
        // Automatic checks off: only the version run.
        QVERIFY(g_log[indexOf(QStringLiteral("task 1: claude version known"))].contains(QStringLiteral("off")));
        const QString calls = QString::fromUtf8(TestSupport::readFile(m_claudeLog));
        // The fake must have been called with --version and never with update.
        QVERIFY2(calls.contains(QStringLiteral("[--version]")), qPrintable(calls));
        QVERIFY(!calls.contains(QStringLiteral("[update]")));
    }

    // Place and size survive a restart; what no screen shows any more is
    // brought back onto one.
    void windowGeometrySurvivesARestart()
    {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // A 900 by 600 rect placed 40 and 30 pixels inside the available area, above the 800 by
        // 500 minimum.
        const QRect wanted(area.left() + 40, area.top() + 30, 900, 600);
        {
            CorvantaApp app(quietOptions());
            app.showMainWindow();
            QVERIFY(QTest::qWaitForWindowExposed(app.window()));
            app.window()->setGeometry(wanted);
            // Waits until the window system has applied the new size.
            QTRY_COMPARE(app.window()->geometry().size(), wanted.size());
            waitForVersionRun();
            // Saved explicitly while the app still exists.
            app.saveWindowGeometry();
        }
        // Parses the stored string as four space-separated ints: x, y, width, height. Any other
        // count gives an empty rect, and the size comparison below fails.
        const QRect saved = [] {
            const QStringList p = UserDefaults::standard().string(QStringLiteral("mainWindowGeometry")).value_or(QString()).split(u' ');
            return p.size() == 4 ? QRect(p[0].toInt(), p[1].toInt(), p[2].toInt(), p[3].toInt()) : QRect();
        }();
        QCOMPARE(saved.size(), wanted.size());
        {
            CorvantaApp app(quietOptions());
            app.showMainWindow();
            QVERIFY(QTest::qWaitForWindowExposed(app.window()));
            QCOMPARE(app.window()->geometry().size(), wanted.size());
            // The position is compared with the stored value, not with wanted.
            QCOMPARE(app.window()->geometry().topLeft(), saved.topLeft());
            waitForVersionRun();
        }
        // Stored on a screen that is gone.
        UserDefaults::standard().set(QStringLiteral("mainWindowGeometry"), QStringLiteral("5000 4000 900 600"));
        {
            CorvantaApp app(quietOptions());
            app.showMainWindow();
            QVERIFY(QTest::qWaitForWindowExposed(app.window()));
            // 5000,4000 lies outside the available area, so the window must end up wholly inside
            // it.
            QVERIFY(area.contains(app.window()->geometry()));
            waitForVersionRun();
        }
    }

    void clampedToScreens_data()
    {
        QTest::addColumn<QRect>("stored");
        QTest::addColumn<QRect>("expected");
        const QRect a = QGuiApplication::primaryScreen()->availableGeometry();
        QTest::newRow("inside: kept") << QRect(a.left() + 10, a.top() + 10, 900, 600) << QRect(a.left() + 10, a.top() + 10, 900, 600);
        // Far right: x is moved so the right edge meets the area's right edge, at left + width −
        // 900. y and size are kept.
        QTest::newRow("far right: moved in") << QRect(a.right() + 500, a.top() + 10, 900, 600)
                                             << QRect(a.left() + a.width() - 900, a.top() + 10, 900, 600);
        // Above: y is raised to the area's top; x is kept.
        QTest::newRow("above: moved down") << QRect(a.left() + 10, a.top() - 300, 900, 600) << QRect(a.left() + 10, a.top(), 900, 600);
        // Larger than the area on both axes: the result is exactly the area.
        QTest::newRow("bigger than the screen: shrunk") << QRect(a.left(), a.top(), a.width() + 500, a.height() + 500) << a;
        // 300 by 200 is below the 800 by 500 minimum passed in, so the size grows to the minimum
        // and the top-left stays.
        QTest::newRow("below the minimum: grown") << QRect(a.left() + 10, a.top() + 10, 300, 200) << QRect(a.left() + 10, a.top() + 10, 800, 500);
    }

    void clampedToScreens()
    {
        QFETCH(QRect, stored);
        QFETCH(QRect, expected);
        // A static function of the stored rect and the minimum, so no application object is built.
        QCOMPARE(CorvantaApp::clampedToScreens(stored, QSize(800, 500)), expected);
    }

    void navigationHookOpensBrowserPanel()
    {
        CorvantaApp app(quietOptions());
        const QString repo = makeRepo(QStringLiteral("nav"));
        auto s = app.appState()->createSession(AgentKind::claude, std::nullopt, repo);
        // Cleared first, so the QTRY below proves that showMainWindow installs the hook.
        BrowserMCPServer::shared().onSessionDidNavigate = nullptr;
        app.showMainWindow();
        QTRY_VERIFY(bool(BrowserMCPServer::shared().onSessionDidNavigate));
        // Browser control is off: nothing listens, yet the hook works.
        QVERIFY(!AppearanceManager::shared().allowBrowserControl());
        QCOMPARE(BrowserMCPServer::shared().port(), quint16(0));
        // An id that no session has changes nothing.
        BrowserMCPServer::shared().onSessionDidNavigate(QUuid::createUuid());
        QVERIFY(!s->showBrowserPanel());
        BrowserMCPServer::shared().onSessionDidNavigate(s->id());
        QVERIFY(s->showBrowserPanel());
        // The live activity sees the session with its display name and icon.
        s->setTerminalStatus(AgentStatus::errored);
        s->setNeedsAttention(true);
        // sessionsProvider returns a callable; calling it gives the current list.
        const auto list = app.liveActivity()->sessionsProvider()();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().title, s->displayName());
        QCOMPARE(list.first().icon, StatusIcon::errored);
        // The menu bar controller is handed the same state object.
        QVERIFY(MenuBarController::shared().appState == app.appState());
        waitForVersionRun();
        // Empties the bridges map of TerminalSessionView before the next test.
        for (const QUuid& id : TerminalSessionView::bridges().keys())
            TerminalSessionView::removeBridge(id);
    }

    // With an update action the box has two buttons and only Update runs the action. Without one,
    // the box has a single OK button.
    void updateAlert_data()
    {
        QTest::addColumn<bool>("withAction");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("runs");
        QTest::newRow("update") << true << "Update" << 1;
        QTest::newRow("later") << true << "Later" << 0;
        QTest::newRow("ok") << false << "OK" << 0;
    }

    void updateAlert()
    {
        QFETCH(bool, withAction);
        QFETCH(QString, press);
        QFETCH(int, runs);
        UserDefaults::standard().set(QStringLiteral("claudeAutoCheckUpdates"), false);
        CorvantaApp app(quietOptions());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        int ran = 0;
        ClaudeUpdater::UpdateAlert alert{QUuid::createUuid(), QStringLiteral("Claude Code 9.9.9 is available"),
                                         QStringLiteral("You have 1.2.3 <b>now</b>."), {}};
        // On the row without an action, alert.update stays empty.
        if (withAction) alert.update = [&] { ++ran; };
        app.claude()->setAlert(alert);
        QTRY_VERIFY(app.claudeAlert());
        QMessageBox* box = app.claudeAlert();
        QCOMPARE(box->text(), alert.title);
        QCOMPARE(box->informativeText(), alert.message);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QStringList titles;
        for (QAbstractButton* b : box->buttons()) titles << b->text();
        QCOMPARE(titles.size(), withAction ? 2 : 1);
        // Clicks the button whose text matches press.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == press) b->click();
        // Whichever button is pressed, the box goes away and the updater's alert is cleared.
        QTRY_VERIFY(!app.claudeAlert());
        QVERIFY(!app.claude()->alert());
        QCOMPARE(ran, runs);
        waitForVersionRun();
    }

    void quitStep()
    {
        FakeTailscale fake;
        CorvantaApp::Options o = quietOptions();
        // The first candidate path does not exist, so the app must pick the second.
        o.tailscaleCandidates = {fake.dir() + QStringLiteral("/missing"), fake.path()};
        o.quitStepTimeout = std::chrono::milliseconds(500);
        {
            CorvantaApp app(o);
            QCOMPARE(app.tailscalePath(), fake.path());
            app.runQuitStep();
            app.runQuitStep(); // once per process
        }
        // Nothing was published, and a publication is withdrawn by ending its
        // serve: no command runs at quit.
        QVERIFY(fake.log().isEmpty());

        // A hanging tailscale cannot hold the quit: the serve on its way is
        // ended within the one bound of 5 s.
        fake.hang(QStringLiteral("serve"));
        // Back to the default bound.
        o.quitStepTimeout = CorvantaApp::Options().quitStepTimeout;
        // The serve's own time-out far beyond anything a busy machine takes:
        // a quit that lasts that long was not ended by its bound.
        o.remote.tailscale.timeoutMs = 400000;
        {
            // Binds a local server to get a free port, then closes it at the end of the scope. The
            // remote controller is given a port that was free a moment ago.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            o.remote.port = probe.serverPort();
        }
        QElapsedTimer t;
        {
            CorvantaApp app(o);
            app.remote()->setEnabled(true);
            // Waits up to 30 s until the fake has received exactly one serve command, which hangs.
            QTRY_VERIFY_WITH_TIMEOUT(fake.log().filter(QStringLiteral("serve --yes --https=443")).size() == 1, 30000);
            t.start();
            // Timing starts just before the quit step, so the measured time covers it and the
            // app's destruction.
            app.runQuitStep();
            app.remote()->setEnabled(false);
        }
        // Well short of the serve's own time-out.
        QVERIFY2(t.elapsed() < o.remote.tailscale.timeoutMs / 2, qPrintable(QString::number(t.elapsed())));
        // The fake reports nothing published on 443 afterwards.
        QVERIFY(!fake.published(443));
        // Removes the remoteEnabled key from the shared defaults before the next test.
        UserDefaults::standard().remove(QStringLiteral("remoteEnabled"));
    }

    // The per-session MCP config files hold the browser endpoint's token:
    // none outlives the run that wrote it, whether it quit or was killed.
    void sessionConfigFilesGo()
    {
        const auto dir = BrowserMCPRegistration::configDirectory();
        QVERIFY(dir);
        const QString prefix = QString::fromLatin1(BrowserMCPRegistration::filePrefix);
        // A file with the registration prefix and a random id, like one a killed run would leave
        // behind.
        const QString leftOver = *BrowserMCPRegistration::configPath(QUuid::createUuid());
        // Files that do not match: two other names and a config path with a different prefix. All
        // three must survive.
        const QString others[] = {*dir + QStringLiteral("/browser-notes.json"), *dir + QStringLiteral("/keep.txt"),
                                  *BrowserMCPRegistration::configPath(QUuid::createUuid(), QStringLiteral("other-"))};
        for (const QString& path : {leftOver, others[0], others[1], others[2]})
            QVERIFY(TestSupport::writeFile(path, "{}"));

        // Just constructing the app must delete the left-over file.
        CorvantaApp app(quietOptions());
        QVERIFY(!QFileInfo::exists(leftOver));
        for (const QString& other : others)
            QVERIFY2(QFileInfo::exists(other), qPrintable(other));

        const QString folder = TestSupport::makeTempDir(QStringLiteral("project"));
        const AgentSessionPtr session =
            app.appState()->createSession(AgentKind::claude, QStringLiteral("s"), folder, std::nullopt, ChatStyle::terminal);
        // A config written during this run, for a session of this state.
        const auto written = BrowserMCPRegistration::writeTerminalConfig(QStringLiteral("http://127.0.0.1:1/mcp"), session->id());
        QVERIFY(written);
        // The quit step deletes it and leaves the non-matching files alone.
        app.runQuitStep();
        QVERIFY(!QFileInfo::exists(*written));
        for (const QString& other : others)
            QVERIFY(QFileInfo::exists(other));
    }

    // Until the tray item exists, closing the main window ends the application.
    void closingTheWindowQuits()
    {
        CorvantaApp app(quietOptions());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        // The event loop ends with the last window that quits on close.
        QVERIFY(qApp->quitOnLastWindowClosed());
        QVERIFY(app.window()->testAttribute(Qt::WA_QuitOnClose));
        app.window()->close();
        // After close, no visible top-level widget may still have WA_QuitOnClose set, or the event
        // loop would keep running.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible() || !w->testAttribute(Qt::WA_QuitOnClose), qPrintable(w->windowTitle()));
        waitForVersionRun();
    }
};

// QTEST_MAIN builds the QApplication that the application object and its windows run in.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
