// A terminal session's browser panel in the main window: opened by the
// agent's navigation, minimised and shown again without a reload, one page
// per session, and screenshots in both appearances; a run that ends with a
// page still loading in its panel ends cleanly.
#include "ShellTestSupport.h"

#include "agents/TerminalSessionView.h"
#include "browser/WebEngineSetup.h"
#include "../browser/BrowserFixtureServer.h"
#include "../browser/SilentServer.h"
#include "common/ProgressWait.h"
#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "browser/BrowserPanelView.h"
#include "browser/WebViewHost.h"
#include "shell/MainView.h"
#include "shell/SessionDetailView.h"
#include "widgets/IconButton.h"
#include "widgets/ShellTheme.h"

#include <QMainWindow>
#include <QProcess>
#include <QWindow>
#include <QtTest>

#include <unistd.h>

using namespace ShellTestSupport;

class TestBrowserPanelInWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    BrowserFixtureServer m_server;
    QString m_base;
    // What a run left open at its end, as a test that stops midway does.
    std::unique_ptr<SilentServer> m_leftSilent;
    std::unique_ptr<AppState> m_leftState;
    std::unique_ptr<QMainWindow> m_leftWindow;

    static QString run(const std::function<void(BrowserDriving::Done)>& start) { return waitForTool(start).text; }
    static BrowserPanelView* panel(MainView& view)
    {
        return view.detail() ? view.detail()->findChild<BrowserPanelView*>() : nullptr;
    }
    static QString loads(BrowserController* c)
    {
        return run([&](auto d) { c->eval(QStringLiteral("sessionStorage.getItem('loads')"), d); });
    }

    static constexpr const char* leaveLoadingVariable = "BROWSERPANEL_LEAVE_PAGE_LOADING";

public:
    static void initMain() { WebEngineSetup::prepareProcess(); } // as the application does
    // QTest's main runs no event loop, so the application's own end of the
    // shared browsers (at aboutToQuit) never comes: the fixture ends them,
    // while the application object still exists, as the quit does.
    ~TestBrowserPanelInWindow() override { BrowserMCPServer::endSharedBrowsers(); }

private slots:
    void initTestCase()
    {
        raiseAnswerDeadline();
        qputenv("FAKE_CLAUDE_LOG", (TestSupport::makeTempDir(QStringLiteral("claude")) + QStringLiteral("/calls.log")).toUtf8());
        installFakeClaude();
        TerminalSessionView::installHooks();
        m_base = m_server.start();
        QVERIFY(!m_base.isEmpty());
    }
    void init() { installFreshSettings(m_defaults, m_appearance); }
    void cleanup()
    {
        for (const QUuid& id : TerminalSessionView::bridges().keys()) TerminalSessionView::removeBridge(id);
        QTest::qWait(20);
    }

    void panelInWindow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void panelInWindow()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        ShellTheme::installApplicationPalette();
        std::unique_ptr<AppState> state = makeTestState(&UserDefaults::standard());
        const QString repo = makeRepo(dark ? QStringLiteral("shop-dark") : QStringLiteral("shop-light"));
        auto a = state->createSession(AgentKind::claude, std::nullopt, repo, std::nullopt, ChatStyle::terminal);
        auto b = state->createSession(AgentKind::claude, std::nullopt, repo, std::nullopt, ChatStyle::terminal);
        state->setSelectedSessionID(a->id());
        BrowserMCPServer& server = BrowserMCPServer::shared();
        AppState* raw = state.get();
        // The application's hook: a page load opens that session's panel.
        server.onSessionDidNavigate = [raw](const QUuid& id) {
            for (const AgentSessionPtr& s : raw->sessions())
                if (s->id() == id) s->setShowBrowserPanel(true);
        };

        QMainWindow window;
        auto* view = new MainView(state.get(), SessionPanes::defaults(), {}, 200, &window);
        window.setCentralWidget(view);
        window.resize(1400, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!panel(*view));

        BrowserController* ca = server.controller(a->id());
        const QString page = m_base + QStringLiteral("/counter.html");
        QVERIFY(run([&](auto d) { ca->navigate(page, d); }).startsWith(QStringLiteral("loaded")));
        QVERIFY(a->showBrowserPanel());
        QTRY_VERIFY(panel(*view));
        QCOMPARE(panel(*view)->statusText(), page);
        QVERIFY(panel(*view)->width() >= BrowserPanelView::minimumPanelWidth);
        // The view sits in the panel's own native window, embedded in the main window.
        QCOMPARE(ca->webView()->window(), panel(*view)->viewHost()->frame());
        QVERIFY(window.isAncestorOf(panel(*view)->viewHost()));
        // The main window draws as it did before any page.
        QCOMPARE(window.windowHandle()->surfaceType(), QSurface::RasterSurface);
        // The page is drawn in the window.
        const auto inWindow = [&](QWidget* w, QPoint p) { return w->mapToGlobal(p) - window.mapToGlobal(QPoint(0, 0)); };
        QTRY_VERIFY_WITH_TIMEOUT(
            sampleColor(screenShot(&window),
                        inWindow(ca->webView(), QPoint(ca->webView()->width() - 20, ca->webView()->height() - 20)))
                == QColor(0xf4, 0xf4, 0xf4),
            15000);
        QTest::qWait(300);
        const QImage shot = screenShot(&window);
        QVERIFY(shot.save(artifactsDir() + (dark ? QStringLiteral("/browser-panel-dark.png")
                                                 : QStringLiteral("/browser-panel-light.png"))));

        // Minimised, then shown again by the next navigation; never reloaded otherwise.
        QTest::mouseClick(panel(*view)->minimizeButton(), Qt::LeftButton);
        QVERIFY(!a->showBrowserPanel());
        QTRY_VERIFY(!panel(*view));
        QCOMPARE(loads(ca), QStringLiteral("1"));
        a->setShowBrowserPanel(true);
        QTRY_VERIFY(panel(*view));
        QCOMPARE(loads(ca), QStringLiteral("1"));
        QTest::mouseClick(panel(*view)->minimizeButton(), Qt::LeftButton);
        QTRY_VERIFY(!panel(*view));
        QVERIFY(run([&](auto d) { ca->navigate(m_base + QStringLiteral("/titled.html"), d); }).startsWith(QStringLiteral("loaded")));
        QVERIFY(a->showBrowserPanel());
        QTRY_VERIFY(panel(*view));

        // Another session shows its own page; the first is as it was left.
        BrowserController* cb = server.controller(b->id());
        QVERIFY(run([&](auto d) { cb->navigate(page, d); }).startsWith(QStringLiteral("loaded")));
        state->setSelectedSessionID(b->id());
        QTRY_VERIFY(panel(*view) && panel(*view)->statusText() == page);
        QCOMPARE(cb->webView()->window(), panel(*view)->viewHost()->frame());
        QTRY_VERIFY(!ca->webView()->isVisible());
        state->setSelectedSessionID(a->id());
        QTRY_VERIFY(panel(*view) && panel(*view)->statusText() == m_base + QStringLiteral("/titled.html"));
        QCOMPARE(run([&](auto d) { ca->eval(QStringLiteral("document.title"), d); }), QStringLiteral("Fixture Title"));
        QCOMPARE(loads(cb), QStringLiteral("1"));

        server.onSessionDidNavigate = nullptr;
        server.removeSession(a->id());
        server.removeSession(b->id());
        // The engine must be done with both before the application ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The test program, run for this function alone, leaves a session's
    // panel open on a page whose server never answers; it still ends with
    // its tests passed, exit code 0 and no crash.
    void endsWithAPageStillLoading()
    {
        if (qEnvironmentVariableIsSet(leaveLoadingVariable)) {
            leavePageLoading();
            return;
        }
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(leaveLoadingVariable), QStringLiteral("1"));
        run.setProcessEnvironment(env);
        run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("endsWithAPageStillLoading")});
        QVERIFY(run.waitForStarted());
        EventWaits::ChildMessages messages(run);
        QVERIFY2(EventWaits::waitForChildEnd(run, messages), "the test program says nothing and does not end");
        QVERIFY2(messages.output().contains("PASS   : TestBrowserPanelInWindow::endsWithAPageStillLoading()"),
                 messages.output().constData());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
    }

private:
    // The run the test above starts: the panel open, its navigation sent
    // and never answered, when the test function returns.
    void leavePageLoading()
    {
        m_leftSilent = std::make_unique<SilentServer>();
        QVERIFY(m_leftSilent->isListening());
        m_leftState = makeTestState(&UserDefaults::standard());
        auto a = m_leftState->createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("left-loading")),
                                            std::nullopt, ChatStyle::terminal);
        m_leftState->setSelectedSessionID(a->id());
        a->setShowBrowserPanel(true);
        m_leftWindow = std::make_unique<QMainWindow>();
        auto* view = new MainView(m_leftState.get(), SessionPanes::defaults(), {}, 200, m_leftWindow.get());
        m_leftWindow->setCentralWidget(view);
        m_leftWindow->resize(1400, 760);
        m_leftWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_leftWindow.get()));
        QTRY_VERIFY(panel(*view));
        BrowserController* browser = BrowserMCPServer::shared().controller(a->id());
        auto answered = std::make_shared<bool>(false);
        browser->navigate(m_leftSilent->page(QStringLiteral("/never")), [answered](BrowserToolResult) { *answered = true; });
        QTRY_VERIFY(m_leftSilent->received() > 0);
        QVERIFY(browser->webView());
        QTRY_COMPARE(browser->webView()->window(), panel(*view)->viewHost()->frame());
        QVERIFY(!*answered);
    }
};

QTEST_MAIN(TestBrowserPanelInWindow)
#include "tst_browserpanel_webengine.moc"
