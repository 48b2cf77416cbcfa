// The localhost preview in the detail area: the split keeps every part
// while another panel opens and closes, and screenshots of the preview in
// both appearances.

#include "ShellTestSupport.h"

#include "agents/TerminalSessionView.h"
#include "browser/BrowserMCPServer.h"
#include "browser/LocalhostPanelView.h"
#include "browser/WebEngineSetup.h"
#include "browser/WebView.h"
#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "shell/MainView.h"
#include "shell/SessionDetailView.h"
#include "widgets/ShellTheme.h"

#include "browser/PreviewFixture.h"
#include "browser/PreviewServers.h"

#include <QApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QAbstractButton>
#include <QMainWindow>
#include <QSplitter>
#include <QTest>

#include <atomic>

using namespace ShellTestSupport;

// Each test function gets fresh settings and the matching palette from init, and cleanup drops
// every terminal bridge its sessions left behind, so no test sees another's state.
class TestPreviewSplit : public QObject {
    Q_OBJECT
private:
    // Filled in by installFreshSettings in init, together with m_appearance, before every test
    // function.
    std::unique_ptr<UserDefaults> m_defaults;
    // Kept so that screenshots and narrowWindow can switch the appearance mode of the settings
    // installed for their own run.
    std::unique_ptr<AppearanceManager> m_appearance;

    // Each call makes a new temporary backup folder, so two AppStates in one run never share
    // backups; the defaults are whatever init last installed as standard.
    static AppState::Options options()
    {
        AppState::Options o;
        o.defaults = &UserDefaults::standard();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("backups"));
        o.home = QDir::homePath();
        return o;
    }

private slots:
    void initTestCase()
    {
        // Done once for the whole run, before any test creates a claude session in terminal style.
        installFakeClaude();
        installTerminalHooks();
    }

    void init()
    {
        // The palette is installed again after the settings are replaced, as the tests that change
        // the appearance mode also do, so it matches the fresh appearance.
        installFreshSettings(m_defaults, m_appearance);
        ShellTheme::installApplicationPalette();
    }

    void cleanup()
    {
        // keys() hands back a copy of the keys, so removing bridges inside the loop does not
        // disturb the iteration.
        for (const QUuid& id : TerminalSessionView::bridges().keys())
            TerminalSessionView::removeBridge(id);
        // A short wait lets pending events run before the next test's init.
        QTest::qWait(20);
    }

    // Opening and closing the browser panel beside the preview makes no
    // part of the split again: the preview neither reloads nor detects.
    void otherPanelLeavesThePreviewAlone()
    {
        // The fixture counts page loads, which shows below whether the preview reloaded.
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        AppState state(options());
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("site")),
                                           std::nullopt, ChatStyle::terminal);
        session->setShowLocalhostPanel(true);
        // Each counter records how often a pane factory ran; a factory that runs again means the
        // split built that part anew.
        int terminals = 0, previews = 0, browsers = 0;
        std::atomic<int> detections = 0;
        QPointer<LocalhostPanelView> preview;
        SessionPanes panes;
        // The terminal and browser panes are plain widgets, since only their identity and count
        // matter here.
        panes.terminal = [&](AgentSession*, QWidget* parent) {
            ++terminals;
            return new QWidget(parent);
        };
        panes.localhostPanel = [&](AgentSession* s, QWidget* parent) {
            ++previews;
            const int port = server.port();
            // The detector is called each time the preview looks for a port. It counts its calls
            // and always answers the fixture's port, which it captures by value.
            preview = new LocalhostPanelView(s, parent, [&detections, port] {
                ++detections;
                return std::optional<int>(port);
            });
            return preview.data();
        };
        panes.browserPanel = [&](AgentSession*, QWidget* parent) {
            ++browsers;
            return new QWidget(parent);
        };
        SessionDetailView detail(session.data(), panes);
        detail.resize(1400, 700);
        detail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&detail));
        QVERIFY(preview);
        // Waiting for the first load matters: the counts checked later are only meaningful once
        // the preview has settled once.
        QTRY_VERIFY_WITH_TIMEOUT(preview->model()->loadState() == WebViewLoadState::loaded(), 30000);
        QCOMPARE(server.loads(), 1);
        // Kept to show after the rounds that the same terminal widget and the same web view
        // survive.
        QWidget* terminal = detail.paneParts().first();
        WebView* page = preview->webView();

        // In each round the browser panel opens as a third part, with the preview still second,
        // and then closes again. The 300 ms wait gives a late reload or detection time to show up
        // in the counts below.
        for (int round = 0; round < 2; ++round) {
            session->setShowBrowserPanel(true);
            QCOMPARE(detail.paneParts().size(), 3);
            QCOMPARE(detail.paneParts()[1], preview.data());
            session->setShowBrowserPanel(false);
            QCOMPARE(detail.paneParts().size(), 2);
            QTest::qWait(300);
        }
        // Two rounds give browsers == 2, while terminals, previews, page loads and detections all
        // stay at 1.
        QCOMPARE(terminals, 1);
        QCOMPARE(previews, 1);
        QCOMPARE(browsers, 2);
        QCOMPARE(detail.paneParts().first(), terminal);
        QCOMPARE(preview->webView(), page);
        QCOMPARE(server.loads(), 1);
        QCOMPARE(detections.load(), 1);

        // The preview closing leaves the terminal alone; the split goes.
        session->setShowLocalhostPanel(false);
        // Only the terminal is left, with no splitter around it.
        QCOMPARE(detail.paneParts(), QList<QWidget*>{terminal});
        QVERIFY(!detail.split());
        QVERIFY(terminal->isVisible());
        // Polled because the preview may be deleted after this call returns; the QPointer turns
        // null once it is gone.
        QTRY_VERIFY(!preview);
        QCOMPARE(terminals, 1);
    }

    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    // A terminal session with its preview of a python dev server, then the
    // error bar over a refused address, then the empty state.
    void screenshots()
    {
        QFETCH(bool, dark);
        // Set before any widget is built, with the palette following it, so the captures show the
        // chosen mode.
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        ShellTheme::installApplicationPalette();
        const QString site = TestSupport::makeTempDir(QStringLiteral("site"));
        TestSupport::writeFile(site + QStringLiteral("/index.html"),
                               "<!doctype html><html><head><title>Shop</title><style>"
                               "body{font-family:sans-serif;margin:0;background:#f6f3ee;color:#222}"
                               "header{background:#2d5b8c;color:white;padding:18px 24px;font-size:22px}"
                               "main{padding:24px}.card{background:white;border-radius:8px;padding:16px;"
                               "margin-bottom:12px;box-shadow:0 1px 3px #0002}</style></head><body>"
                               "<header>Corner Shop</header><main><div class=card><b>Fresh bread</b><p>Baked "
                               "this morning.</p></div><div class=card><b>Coffee beans</b><p>Roasted on "
                               "Tuesdays.</p></div></main></body></html>");
        // The python server serves the page from a free loopback port; RefusedPort gives a port
        // that refuses connections, and a port of 0 means none was found.
        const int port = PreviewServers::freePort();
        auto python = PreviewServers::httpServer(port, QStringLiteral("127.0.0.1"), site);
        QVERIFY(python);
        const PreviewServers::RefusedPort refusedPort;
        const int refused = refusedPort.port();
        QVERIFY(refused);

        AppState state(options());
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("corner-shop")),
                                           std::nullopt, ChatStyle::terminal);
        // Selecting the session makes MainView show it in its detail area.
        state.setSelectedSessionID(session->id());
        // The detector's answer; setting it to nullopt before the last reopening brings on the
        // empty state.
        std::optional<int> answer = port;
        SessionPanes panes = SessionPanes::defaults();
        panes.localhostPanel = [&](AgentSession* s, QWidget* parent) {
            // The inner lambda copies answer when the panel is created, because the outer lambda
            // holds it by reference. A panel made after answer = nullopt therefore answers
            // nullopt, while earlier panels keep the port.
            return new LocalhostPanelView(s, parent, [answer] { return answer; });
        };
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("corvanta"));
        auto* view = new MainView(&state, panes, {}, 200, &window);
        window.setCentralWidget(view);
        window.resize(1400, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Each capture waits a second, saves the window to the artifacts folder as, for example,
        // localhost-preview-error-dark.png, and returns whether the save worked.
        const auto shoot = [&](const QString& name) {
            QTest::qWait(1000); // the page paints
            const QString path = artifactsDir() + QStringLiteral("/localhost-preview-%1-%2.png")
                                                      .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            return window.grab().toImage().save(path);
        };
        // Looked up again each time, because closing the preview deletes the panel and reopening
        // it makes a new one.
        const auto panel = [&] { return view->detail()->findChild<LocalhostPanelView*>(); };

        session->setShowLocalhostPanel(true);
        QVERIFY(panel());
        QTRY_VERIFY_WITH_TIMEOUT(panel()->model()->loadState() == WebViewLoadState::loaded(), 30000);
        QVERIFY(shoot(QStringLiteral("page")));

        // Hiding and showing the panel again builds a fresh panel, which loads the refused address
        // set in between.
        session->setShowLocalhostPanel(false);
        session->setLocalhostURL(QStringLiteral("http://127.0.0.1:%1").arg(refused));
        session->setShowLocalhostPanel(true);
        // panel() is checked first, because the new panel may not exist yet when polling begins.
        QTRY_VERIFY_WITH_TIMEOUT(panel() && panel()->model()->loadState().isFailed(), 30000);
        QVERIFY(panel()->errorBar()->isVisible());
        QVERIFY(shoot(QStringLiteral("error")));

        session->setShowLocalhostPanel(false);
        // With no URL and no detected port, the panel has nothing to load.
        session->setLocalhostURL(std::nullopt);
        answer = std::nullopt;
        session->setShowLocalhostPanel(true);
        QTRY_VERIFY(panel() && panel()->emptyState()->isVisible());
        QVERIFY(shoot(QStringLiteral("empty")));
    }

    void narrowWindow_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        // The number of side panels expected to stay visible beside the terminal at that window
        // size.
        QTest::addColumn<int>("sidePanelsShown");
        // At 800 wide neither side panel fits, at 1024 one does and at 1400 both do.
        QTest::newRow("800x500, dark") << QSize(800, 500) << true << 0;
        QTest::newRow("800x500, light") << QSize(800, 500) << false << 0;
        QTest::newRow("1024x700, dark") << QSize(1024, 700) << true << 1;
        QTest::newRow("1024x700, light") << QSize(1024, 700) << false << 1;
        QTest::newRow("1400x760, dark") << QSize(1400, 760) << true << 2;
    }

    // The real window with the preview and the agent's browser both open:
    // whatever the window's width, no pane lies over another or past the
    // window's edge; the side panels that do not fit give way.
    void narrowWindow()
    {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        QFETCH(int, sidePanelsShown);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        ShellTheme::installApplicationPalette();
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        AppState state(options());
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("narrow")),
                                           std::nullopt, ChatStyle::terminal);
        // The agent's browser goes with the session, after the window and before the application.
        const auto dropBrowser = qScopeGuard([&] { BrowserMCPServer::shared().removeSession(session->id()); });
        state.setSelectedSessionID(session->id());
        SessionPanes panes = SessionPanes::defaults();
        const int port = server.port();
        // The port is captured by value, so every panel made by this factory finds the fixture.
        panes.localhostPanel = [port](AgentSession* s, QWidget* parent) {
            return new LocalhostPanelView(s, parent, [port] { return std::optional<int>(port); });
        };
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("corvanta"));
        auto* view = new MainView(&state, panes, {}, 200, &window);
        window.setCentralWidget(view);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        session->setShowLocalhostPanel(true);
        session->setShowBrowserPanel(true);
        // Polled because the window system may apply the requested size late.
        QTRY_COMPARE(window.size(), size);
        SessionDetailView* detail = view->detail();
        QTRY_VERIFY(detail->split());
        // All three parts exist even when some are hidden, which is why visibility is checked
        // next.
        QCOMPARE(detail->paneParts().size(), 3);
        QTest::qWait(1000); // the panes settle and paint

        QList<QWidget*> shown;
        for (QWidget* part : detail->paneParts())
            if (part->isVisible())
                shown << part;
        // For example, the 1024x700 rows expect 2 shown parts: the terminal and one side panel.
        QCOMPARE(shown.size(), 1 + sidePanelsShown);
        // The terminal, the first part, is always among those shown.
        QCOMPARE(shown.first(), detail->paneParts().first());
        const QRect inside = window.centralWidget()->rect();
        // Starts at the detail area's left edge in central-widget coordinates; each shown part
        // must begin at or right of where the part before it ended, so parts never overlap.
        int right = detail->mapTo(window.centralWidget(), QPoint(0, 0)).x();
        for (QWidget* part : shown) {
            const QRect r(part->mapTo(window.centralWidget(), QPoint(0, 0)), part->size());
            QVERIFY2(inside.contains(r), qPrintable(QStringLiteral("%1,%2 %3x%4 past the window").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())));
            QVERIFY(r.left() >= right);
            QVERIFY(part->width() >= part->minimumWidth());
            // QRect::right() is left + width - 1, so the next part may start at right() + 1 and no
            // further left.
            right = r.right() + 1;
        }
        // The toolbars of the shown panels lie wholly within their panels.
        for (QWidget* part : shown.mid(1)) {
            // Every visible button, toolbar ones included, must fit within its side panel's own
            // rectangle.
            const auto buttons = part->findChildren<QAbstractButton*>();
            for (QAbstractButton* b : buttons)
                if (b->isVisible())
                    QVERIFY(part->rect().contains(QRect(b->mapTo(part, QPoint(0, 0)), b->size())));
        }
        const QString path = artifactsDir() + QStringLiteral("/narrow-window-%1x%2-%3.png")
                                                  .arg(size.width())
                                                  .arg(size.height())
                                                  .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        // The capture covers the window with its frame, taken from the screen at the frame's
        // position.
        const QRect frame = window.frameGeometry();
        QVERIFY(window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(path));
    }
};

int main(int argc, char** argv)
{
    // Runs before the QApplication is constructed, as web engine setup for the process has to come
    // before the application object exists.
    WebEngineSetup::prepareProcess();
    QApplication app(argc, argv);
    // A main of its own takes the place of QTEST_MAIN so that the preparation above comes first.
    TestPreviewSplit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_previewsplit_webengine.moc"
