// The localhost preview in the detail area: the split keeps every part
// while another panel opens and closes, and screenshots of the preview in
// both appearances.

#include "ShellTestSupport.h"

#include "agents/TerminalSessionView.h"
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
#include <QMainWindow>
#include <QSplitter>
#include <QTest>

#include <atomic>

using namespace ShellTestSupport;

class TestPreviewSplit : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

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
        installFakeClaude();
        installTerminalHooks();
    }

    void init()
    {
        installFreshSettings(m_defaults, m_appearance);
        ShellTheme::installApplicationPalette();
    }

    void cleanup()
    {
        for (const QUuid& id : TerminalSessionView::bridges().keys())
            TerminalSessionView::removeBridge(id);
        QTest::qWait(20);
    }

    // Opening and closing the browser panel beside the preview makes no
    // part of the split again: the preview neither reloads nor detects.
    void otherPanelLeavesThePreviewAlone()
    {
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        AppState state(options());
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("site")),
                                           std::nullopt, ChatStyle::terminal);
        session->setShowLocalhostPanel(true);
        int terminals = 0, previews = 0, browsers = 0;
        std::atomic<int> detections = 0;
        QPointer<LocalhostPanelView> preview;
        SessionPanes panes;
        panes.terminal = [&](AgentSession*, QWidget* parent) {
            ++terminals;
            return new QWidget(parent);
        };
        panes.localhostPanel = [&](AgentSession* s, QWidget* parent) {
            ++previews;
            const int port = server.port();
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
        QTRY_VERIFY_WITH_TIMEOUT(preview->model()->loadState() == WebViewLoadState::loaded(), 30000);
        QCOMPARE(server.loads(), 1);
        QWidget* terminal = detail.paneParts().first();
        WebView* page = preview->webView();

        for (int round = 0; round < 2; ++round) {
            session->setShowBrowserPanel(true);
            QCOMPARE(detail.paneParts().size(), 3);
            QCOMPARE(detail.paneParts()[1], preview.data());
            session->setShowBrowserPanel(false);
            QCOMPARE(detail.paneParts().size(), 2);
            QTest::qWait(300);
        }
        QCOMPARE(terminals, 1);
        QCOMPARE(previews, 1);
        QCOMPARE(browsers, 2);
        QCOMPARE(detail.paneParts().first(), terminal);
        QCOMPARE(preview->webView(), page);
        QCOMPARE(server.loads(), 1);
        QCOMPARE(detections.load(), 1);

        // The preview closing leaves the terminal alone; the split goes.
        session->setShowLocalhostPanel(false);
        QCOMPARE(detail.paneParts(), QList<QWidget*>{terminal});
        QVERIFY(!detail.split());
        QVERIFY(terminal->isVisible());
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
        const int port = PreviewServers::freePort();
        auto python = PreviewServers::httpServer(port, QStringLiteral("127.0.0.1"), site);
        QVERIFY(python);
        const int refused = PreviewServers::freePort();

        AppState state(options());
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("corner-shop")),
                                           std::nullopt, ChatStyle::terminal);
        state.setSelectedSessionID(session->id());
        std::optional<int> answer = port;
        SessionPanes panes = SessionPanes::defaults();
        panes.localhostPanel = [&](AgentSession* s, QWidget* parent) {
            return new LocalhostPanelView(s, parent, [answer] { return answer; });
        };
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("corvanta"));
        auto* view = new MainView(&state, panes, {}, 200, &window);
        window.setCentralWidget(view);
        window.resize(1400, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto shoot = [&](const QString& name) {
            QTest::qWait(1000); // the page paints
            const QString path = artifactsDir() + QStringLiteral("/localhost-preview-%1-%2.png")
                                                      .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            return window.grab().toImage().save(path);
        };
        const auto panel = [&] { return view->detail()->findChild<LocalhostPanelView*>(); };

        session->setShowLocalhostPanel(true);
        QVERIFY(panel());
        QTRY_VERIFY_WITH_TIMEOUT(panel()->model()->loadState() == WebViewLoadState::loaded(), 30000);
        QVERIFY(shoot(QStringLiteral("page")));

        session->setShowLocalhostPanel(false);
        session->setLocalhostURL(QStringLiteral("http://127.0.0.1:%1").arg(refused));
        session->setShowLocalhostPanel(true);
        QTRY_VERIFY_WITH_TIMEOUT(panel() && panel()->model()->loadState().isFailed(), 30000);
        QVERIFY(panel()->errorBar()->isVisible());
        QVERIFY(shoot(QStringLiteral("error")));

        session->setShowLocalhostPanel(false);
        session->setLocalhostURL(std::nullopt);
        answer = std::nullopt;
        session->setShowLocalhostPanel(true);
        QTRY_VERIFY(panel() && panel()->emptyState()->isVisible());
        QVERIFY(shoot(QStringLiteral("empty")));
    }
};

int main(int argc, char** argv)
{
    WebEngineSetup::prepareProcess();
    QApplication app(argc, argv);
    TestPreviewSplit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_previewsplit_webengine.moc"
