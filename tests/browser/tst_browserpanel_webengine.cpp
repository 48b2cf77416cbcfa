// The browser panel: its header, the minimise action, and the session's one
// web view passing from panel to panel without a reload.
#include "browser/WebEngineSetup.h"
#include "BrowserFixtureServer.h"
#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "browser/BrowserPanelView.h"
#include "browser/WebViewHost.h"
#include "common/TestSupport.h"
#include "widgets/ActivitySpinner.h"
#include "widgets/IconButton.h"

#include <QLabel>
#include <QProcess>
#include <QSplitter>
#include <QtTest>

#include <unistd.h>

class TestBrowserPanel : public QObject {
    Q_OBJECT

    BrowserFixtureServer m_server;
    QString m_base;

    static QString run(const std::function<void(BrowserDriving::Done)>& start) { return waitForTool(start).text; }
    QString load(BrowserController& b, const QString& name)
    {
        return run([&](auto d) { b.navigate(m_base + u'/' + name, d); });
    }

public:
    static void initMain() { WebEngineSetup::prepareProcess(); } // as the application does

private slots:
    void initTestCase()
    {
        raiseAnswerDeadline();
        m_base = m_server.start();
        QVERIFY(!m_base.isEmpty());
    }

    void header()
    {
        BrowserController controller;
        int minimized = 0;
        BrowserPanelView panel(&controller, [&] { ++minimized; });
        panel.resize(200, 400);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(panel.width(), BrowserPanelView::minimumPanelWidth);
        QCOMPARE(panel.statusText(), QStringLiteral("Browser"));
        QVERIFY(!panel.isShowingSpinner());

        // While a tool request runs: spinner and note, never the address.
        controller.beginDriving();
        QCOMPARE(panel.statusText(), QStringLiteral("Claude is driving\u2026"));
        QVERIFY(panel.isShowingSpinner());
        QVERIFY(panel.findChild<ActivitySpinner*>()->isSpinning());
        const QString address = m_base + QStringLiteral("/titled.html?") + QString(300, u'q') + QStringLiteral("&end");
        QVERIFY(run([&](auto d) { controller.navigate(address, d); }).startsWith(QStringLiteral("loaded")));
        QCOMPARE(panel.statusText(), QStringLiteral("Claude is driving\u2026"));
        controller.beginDriving(); // an overlapping request
        controller.endDriving();
        QVERIFY(panel.isShowingSpinner());
        controller.endDriving();
        QCOMPARE(panel.statusText(), address);
        QVERIFY(!panel.isShowingSpinner());
        // A long address stays on one line, the button in view.
        IconButton* button = panel.minimizeButton();
        QCOMPARE(button->toolTip(), QStringLiteral("Minimize browser"));
        QVERIFY(button->isVisible());
        QVERIFY(panel.rect().contains(button->geometry().translated(button->parentWidget()->pos())));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(minimized, 1);
    }

    // A panel opened by hand makes no page: it shows its empty state until a
    // tool makes the page, which then shows in it.
    void emptyUntilAToolMakesThePage()
    {
        BrowserMCPServer server;
        const QUuid session = QUuid::createUuid();
        BrowserController* controller = server.controller(session); // as the main window asks for it
        QSplitter window;
        window.resize(1200, 700);
        window.addWidget(new QWidget(&window));
        auto* panel = new BrowserPanelView(controller, {}, &window);
        window.addWidget(panel);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(200);
        QVERIFY(!controller->webView());
        QVERIFY(panel->isShowingEmptyState());
        QVERIFY(!panel->viewHost());
        QCOMPARE(panel->statusText(), QStringLiteral("Browser"));
        const auto labels = panel->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->isVisible() && l->text() == QStringLiteral("No page yet");
        }));
        // Closing and opening the panel again still makes none.
        delete panel;
        panel = new BrowserPanelView(controller, {}, &window);
        window.addWidget(panel);
        QVERIFY(!controller->webView());

        QVERIFY(load(*controller, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        QVERIFY(controller->webView());
        QVERIFY(!panel->isShowingEmptyState());
        QCOMPARE(controller->webView()->window(), panel->viewHost()->frame());
        QCOMPARE(panel->statusText(), m_base + QStringLiteral("/titled.html"));
        delete panel;
    }

    // Hiding and showing, and moving between sessions, keep each page as it was.
    void viewPassesBetweenPanels()
    {
        BrowserController one, two;
        QVERIFY(load(one, QStringLiteral("counter.html")).startsWith(QStringLiteral("loaded")));
        QVERIFY(load(two, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        // A window already on screen without any web view, as the main window is.
        QSplitter window;
        window.resize(1200, 700);
        window.addWidget(new QWidget(&window));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* first = new BrowserPanelView(&one, {}, &window);
        window.addWidget(first);
        QCOMPARE(one.webView()->window(), first->viewHost()->frame());
        // A new panel takes the view before the old one goes (the detail
        // area builds the new pane first); the old one must not take it back.
        auto* again = new BrowserPanelView(&one, {}, &window);
        window.addWidget(again);
        delete first;
        QCOMPARE(one.webView()->window(), again->viewHost()->frame());
        delete again;
        QVERIFY(one.webView()->window() != &window);
        QCOMPARE(run([&](auto d) { one.eval(QStringLiteral("sessionStorage.getItem('loads')"), d); }), QStringLiteral("1"));
        // Minimised: the agent still drives and screenshots the page.
        QVERIFY(load(one, QStringLiteral("counter.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(run([&](auto d) { one.eval(QStringLiteral("sessionStorage.getItem('loads')"), d); }), QStringLiteral("2"));
        auto* shown = new BrowserPanelView(&one, {}, &window);
        window.addWidget(shown);
        auto* other = new BrowserPanelView(&two, {}, &window);
        window.addWidget(other);
        QCOMPARE(one.webView()->window(), shown->viewHost()->frame());
        QCOMPARE(two.webView()->window(), other->viewHost()->frame());
        QCOMPARE(shown->statusText(), m_base + QStringLiteral("/counter.html"));
        QCOMPARE(other->statusText(), m_base + QStringLiteral("/titled.html"));
        QCOMPARE(run([&](auto d) { one.eval(QStringLiteral("sessionStorage.getItem('loads')"), d); }), QStringLiteral("2"));
        delete shown;
        delete other;
    }
};

QTEST_MAIN(TestBrowserPanel)
#include "tst_browserpanel_webengine.moc"
