// A terminal session that a phone drives shows the reclaim view in place of
// its terminal, also inside the split; its button and Return give the view
// back through the remote controller and the terminal returns. The chat
// pane is the default pane of a chat-style session.

#include "ShellAppOptions.h"

#include "model/AppState.h"
#include "shell/MainView.h"
#include "shell/SessionDetailView.h"
#include "transcript/ChatView.h"
#include "transcript/ReclaimView.h"

#include <QLabel>
#include <QTest>

// Each case builds its own CorvantaApp from options(); init gives the shared defaults and
// appearance fresh objects kept in the two members, and cleanup sets both shared pointers back to
// null so nothing reaches them between cases.
class TestReclaimPane : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

    // The terminal pane is a plain widget named "terminal", so terminalShown can find it by object
    // name without a real terminal.
    static CorvantaApp::Options options()
    {
        CorvantaApp::Options o = ShellAppOptions::quiet();
        o.panes.terminal = [](AgentSession*, QWidget* parent) {
            auto* w = new QWidget(parent);
            w->setObjectName(QStringLiteral("terminal"));
            return w;
        };
        return o;
    }

    // Returns null while there is no detail view or no reclaim view under it yet, so QTRY loops
    // can poll it safely.
    static ReclaimView* reclaimIn(CorvantaApp& app)
    {
        SessionDetailView* detail = app.mainView()->detail();
        return detail ? detail->findChild<ReclaimView*>() : nullptr;
    }
    // Every widget named "terminal" under the detail view is checked, and one visible widget is
    // enough.
    static bool terminalShown(CorvantaApp& app)
    {
        SessionDetailView* detail = app.mainView()->detail();
        if (!detail)
            return false;
        for (QWidget* w : detail->findChildren<QWidget*>(QStringLiteral("terminal")))
            if (w->isVisible())
                return true;
        return false;
    }

private slots:
    void initTestCase() { ShellAppOptions::installFakeAgentTools(); }
    void init() { ShellAppOptions::freshStart(m_defaults, m_appearance); }
    void cleanup()
    {
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    void reclaimGivesTheTerminalBack_data()
    {
        QTest::addColumn<bool>("split");
        QTest::addColumn<bool>("byKey");
        QTest::newRow("alone, Return") << false << true;
        QTest::newRow("alone, click in the padding") << false << false;
        QTest::newRow("in the split, Return") << true << true;
    }
    void reclaimGivesTheTerminalBack()
    {
        QFETCH(bool, split);
        QFETCH(bool, byKey);
        CorvantaApp app(options());
        auto s = app.appState()->createSession(AgentKind::claude, std::nullopt, TestSupport::makeTempDir("r"),
                                               std::nullopt, ChatStyle::terminal);
        app.appState()->setSelectedSessionID(s->id());
        if (split)
            s->setShowLocalhostPanel(true);
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QTRY_VERIFY(terminalShown(app));
        // Counts driver changes that leave the Mac driving: Shift+Return must keep it at 0, and
        // the reclaim must bring it to exactly 1, so a repeated switch would show as 2.
        int toMac = 0;
        connect(s.data(), &AgentSession::viewDriverChanged, this, [&] { toMac += s->viewDriver().isMac(); });

        // A remote driver with a fresh connection id stands for a phone; the reclaim view must
        // then take the terminal's place.
        s->setViewDriver(ViewDriver::remote(QUuid::createUuid()));
        QTRY_VERIFY(reclaimIn(app) && reclaimIn(app)->isVisible());
        QVERIFY(!terminalShown(app));
        ReclaimView* view = reclaimIn(app);
        QCOMPARE(view->titleLabel()->text(), QStringLiteral("Controlled by a phone"));
        QCOMPARE(view->sentenceLabel()->text(), ReclaimView::sentence());
        QCOMPARE(view->reclaimButton()->text(), QStringLiteral("Reclaim"));
        TestSupport::settleLayouts();
        // The sentence is held to at most 300 pixels wide, and a height greater than one line of
        // its font shows that it wraps.
        QVERIFY(view->sentenceLabel()->width() <= 300);
        QVERIFY(view->sentenceLabel()->height() > view->sentenceLabel()->fontMetrics().height()); // it wraps
        // Centred in a wide window.
        const QRect r(view->sentenceLabel()->mapTo(view, QPoint(0, 0)), view->sentenceLabel()->size());
        // Both centres must lie within 2 pixels of the view's middle; in an 800-pixel-wide view
        // that means an x between 398 and 402.
        QVERIFY(qAbs(r.center().x() - view->width() / 2) <= 2);
        QVERIFY(qAbs(view->reclaimButton()->geometry().center().x() - view->width() / 2) <= 2);

        app.window()->activateWindow();
        // Shift+Return is not the reclaim key: after 50 ms the counter is still 0 and a phone
        // still drives.
        QTest::keyClick(app.window(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::qWait(50);
        QCOMPARE(toMac, 0);
        QVERIFY(s->viewDriver().isRemote());

        if (byKey) {
            QTest::keyClick(app.window(), Qt::Key_Return);
        } else {
            // A corner of the padded rectangle, away from the text.
            QTest::mouseClick(view->reclaimButton(), Qt::LeftButton, {}, QPoint(2, 2));
        }
        // Either path must make the Mac the driver, then the terminal returns and the reclaim view
        // is either gone or hidden.
        QTRY_VERIFY(s->viewDriver().isMac());
        QCOMPARE(toMac, 1);
        QTRY_VERIFY(terminalShown(app));
        QTRY_VERIFY(!reclaimIn(app) || !reclaimIn(app)->isVisible());
    }

    // Builds a session directly, without an application, and asks the default pane factory for its
    // chat pane; an acp-style session must get a ChatView.
    void chatStyleGetsTheChatPane()
    {
        AgentSession::Init init;
        init.name = QStringLiteral("chat");
        init.workingDirectory = TestSupport::makeTempDir("c");
        init.style = ChatStyle::acp;
        AgentSession session(init);
        QWidget host;
        std::unique_ptr<QWidget> pane(SessionPanes::defaults().chat(&session, &host));
        QVERIFY(qobject_cast<ChatView*>(pane.get()));
    }
};

QTEST_MAIN(TestReclaimPane)
#include "tst_reclaimpane.moc"
