// The sidebar: project groups, reordering them by drag and drop (synthesized
// drag events), the resize handle and the buttons that open sessions.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "platform/UserDefaults.h"
#include "shell/MainView.h"
#include "shell/ProjectGroup.h"
#include "shell/ProjectGroupView.h"
#include "shell/SessionRowView.h"
#include "shell/SidebarView.h"

#include <QMimeData>
#include <QToolButton>

using namespace ShellTestSupport;

// Each test function gets a fresh defaults file, a fresh AppState and three new folders from
// init(). cleanup() destroys the state, so a later makeState() call can only see what was stored.
class TestSidebar : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    // Held here so a test can reset it and build a second AppState over the same defaults, which
    // acts as a restart.
    std::unique_ptr<AppState> m_state;
    // Paths of the three folders made in init(). The tests call them A, B and C.
    QString a, b, c;

    // Builds an AppState over the shared m_defaults, so two states made one after the other see
    // the same stored order. Each call gets its own backup directory.
    std::unique_ptr<AppState> makeState()
    {
        AppState::Options o;
        o.defaults = m_defaults.get();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("b"));
        return std::make_unique<AppState>(o);
    }

    // Folder of each group view, in display order. The reorder tests compare against this list.
    static QStringList groupKeys(SidebarView& sidebar)
    {
        QStringList keys;
        for (ProjectGroupView* g : sidebar.groupViews()) keys << g->dir();
        return keys;
    }

    // The key "end" selects the end zone; any other key selects the group whose dir equals it. No
    // match gives nullptr, which the caller's QVERIFY reports.
    static QWidget* target(SidebarView& sidebar, const QString& key)
    {
        if (key == u"end") return sidebar.endZone();
        for (ProjectGroupView* g : sidebar.groupViews())
            if (g->dir() == key) return g;
        return nullptr;
    }

    // A drag that enters the target widget at `at`, then drops there.
    static bool dragAndDrop(QWidget* onto, const QString& text, QPoint at = QPoint(20, 5), bool withText = true)
    {
        // With withText false, the mime data carries only a non-text format, so a test can check
        // that a drop with no folder path is refused.
        QMimeData mime;
        if (withText) mime.setText(text);
        else mime.setData(QStringLiteral("application/x-other"), "x");
        // Enter, move and drop are sent in the order a real drag delivers them. sendEvent handles
        // each one synchronously, so any indicator set on enter exists before the drop arrives.
        QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(onto, &enter);
        QDragMoveEvent move(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(onto, &move);
        QDropEvent drop(QPointF(at), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(onto, &drop);
        // Whether the receiver accepted the drop. Apart from the resulting order, this is the only
        // outcome the caller sees.
        return drop.isAccepted();
    }

private slots:
    // Runs before every test function. A new defaults file in a new temp dir means no group order
    // or session list carries over between tests.
    void init()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        m_state = makeState();
        a = makeRepo(QStringLiteral("alpha"));
        b = makeRepo(QStringLiteral("beta"));
        c = makeRepo(QStringLiteral("gamma"));
    }

    // m_state holds a raw pointer to m_defaults. Resetting it here, before init() replaces
    // m_defaults, means no AppState outlives the UserDefaults it was given.
    void cleanup() { m_state.reset(); }

    // Groups follow the order in which folders first appear. A second folder with the same last
    // name as a still gets its own group.
    void grouping()
    {
        // A different path whose last component is also alpha, so grouping must be by full path,
        // not by name.
        const QString sameNameElsewhere = makeRepo(QStringLiteral("alpha"));
        auto s1 = m_state->createSession(AgentKind::claude, std::nullopt, a);
        auto s2 = m_state->createSession(AgentKind::claude, std::nullopt, b);
        auto s3 = m_state->createSession(AgentKind::claude, std::nullopt, a);
        auto s4 = m_state->createSession(AgentKind::claude, std::nullopt, sameNameElsewhere);
        // A worktree session that records its base is listed with the base.
        const QString wt = TestSupport::makeTempDir(QStringLiteral("wt"));
        auto s5 = m_state->createSession(AgentKind::claude, std::nullopt, wt);
        s5->setWorktree(WorktreeInfo{QStringLiteral("corvanta/beta-2"), wt, true, b});
        // Trace: sessions in a, b, a, sameNameElsewhere and wt (base b) give groups a {s1, s3}, b
        // {s2, s5} and sameNameElsewhere {s4}. wt gets no group of its own.
        const auto groups = ProjectGroup::grouped(m_state->sessions());
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups[0].dir, a);
        QCOMPARE(groups[0].sessions, (QList<AgentSessionPtr>{s1, s3}));
        QCOMPARE(groups[1].dir, b);
        QCOMPARE(groups[1].sessions, (QList<AgentSessionPtr>{s2, s5}));
        QCOMPARE(groups[2].dir, sameNameElsewhere);

        // An empty callback, since no button is clicked in this test.
        SidebarView sidebar(m_state.get(), {});
        // Rebuilt from the list as it is now (the worktree was set afterwards).
        emit m_state->sessionsChanged();
        const auto views = sidebar.groupViews();
        QCOMPARE(views.size(), 3);
        // Both alpha folders show the same upper-cased title. Only their dir tells the two groups
        // apart.
        QCOMPARE(views[0]->titleText(), QStringLiteral("ALPHA"));
        QCOMPARE(views[2]->titleText(), QStringLiteral("ALPHA"));
        // With at least one group, the end zone is part of the sidebar. The empty-sidebar test
        // checks the opposite.
        QVERIFY(sidebar.endZone()->isVisibleTo(&sidebar));
    }

    // With no sessions there are no groups and no end zone, but the button is still shown and
    // calls the supplied callback once per click.
    void emptySidebarStillOffersNewClaude()
    {
        int asked = 0;
        SidebarView sidebar(m_state.get(), [&](AgentKind) { ++asked; });
        sidebar.resize(180, 500);
        sidebar.show();
        QVERIFY(sidebar.groupViews().isEmpty());
        QVERIFY(!sidebar.endZone()->isVisible());
        QVERIFY(sidebar.newClaudeButton()->isVisible());
        QCOMPARE(sidebar.newClaudeButton()->text(), QStringLiteral("New Claude"));
        QCOMPARE(sidebar.shortcutHint(), QStringLiteral("Ctrl+N"));
        sidebar.newClaudeButton()->click();
        QCOMPARE(asked, 1);
    }

    // The sessions make the initial order A, B, C. Dropping X on group Y puts X just before Y, so
    // A on C gives B, A, C and C on A gives C, A, B. Dropping on the end zone moves X to the end.
    // Dropping a folder on itself, or a path with no group, leaves the order alone.
    void reorderByDrop_data()
    {
        QTest::addColumn<QString>("dragged");
        QTest::addColumn<QString>("onto");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("A on C") << "A" << "C" << QStringList{"B", "A", "C"};
        QTest::newRow("C on A") << "C" << "A" << QStringList{"C", "A", "B"};
        QTest::newRow("A on end zone") << "A" << "end" << QStringList{"B", "C", "A"};
        QTest::newRow("A on A") << "A" << "A" << QStringList{"A", "B", "C"};
        // A path that has no group: the drop is still accepted, since reorderByDrop expects true
        // for every row, but nothing moves.
        QTest::newRow("unknown folder") << "/nowhere" << "B" << QStringList{"A", "B", "C"};
    }

    void reorderByDrop()
    {
        QFETCH(QString, dragged);
        QFETCH(QString, onto);
        QFETCH(QStringList, order);
        // "end" maps to itself so target() picks the end zone. Unknown keys such as "/nowhere"
        // pass through dir.value(key, key) unchanged.
        const QMap<QString, QString> dir{{"A", a}, {"B", b}, {"C", c}, {"end", "end"}};
        // Four sessions in a, b, a, c. Two share A, so the first-appearance order is A, B, C.
        m_state->createSession(AgentKind::claude, std::nullopt, a);
        m_state->createSession(AgentKind::claude, std::nullopt, b);
        m_state->createSession(AgentKind::claude, std::nullopt, a);
        m_state->createSession(AgentKind::claude, std::nullopt, c);
        SidebarView sidebar(m_state.get(), {});
        sidebar.resize(200, 600);
        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));

        QWidget* t = target(sidebar, dir.value(onto, onto));
        QVERIFY(t);
        QVERIFY(dragAndDrop(t, dir.value(dragged, dragged)));
        QStringList expected;
        for (const QString& k : order) expected << dir[k];
        QCOMPARE(groupKeys(sidebar), expected);
        // Sessions move with their folder, keeping their order within it.
        QStringList folders;
        // When the order is unchanged, the session list must stay exactly as created, a, b, a, c,
        // with the two A sessions still apart.
        if (order == QStringList{"A", "B", "C"}) {
            folders = QStringList{a, b, a, c}; // untouched
        } else {
            // Otherwise the sessions are listed group by group, and A holds two of them. For
            // example, B, A, C gives b, a, a, c.
            for (const QString& k : order) {
                folders << dir[k];
                if (k == u"A") folders << dir[k];
            }
        }
        QCOMPARE(sessionFolders(*m_state), folders);
        // After the drop, no group is still marked as the target and no group shows the bar.
        QVERIFY(!sidebar.dropTargetDir());
        for (ProjectGroupView* g : sidebar.groupViews()) QVERIFY(!g->showsDropIndicator());

        // The order was saved: a restart sees it.
        m_state.reset();
        auto again = makeState();
        QCOMPARE(sessionFolders(*again), folders);
    }

    // Dropping on a row drops on its group; only the group under the drag
    // shows the bar; a drop without an item is refused.
    void dropTargetsAndIndicator()
    {
        m_state->createSession(AgentKind::claude, std::nullopt, a);
        auto sb = m_state->createSession(AgentKind::claude, std::nullopt, b);
        SidebarView sidebar(m_state.get(), {});
        sidebar.resize(200, 600);
        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
        ProjectGroupView* ga = sidebar.groupViews()[0];
        ProjectGroupView* gb = sidebar.groupViews()[1];

        // Only an enter is sent to gb here, with no drop, so the indicator can be checked after
        // enter and after leave separately.
        QMimeData mime;
        mime.setText(a);
        QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(gb, &enter);
        QVERIFY(gb->showsDropIndicator());
        QVERIFY(!ga->showsDropIndicator());
        QDragLeaveEvent leave;
        QApplication::sendEvent(gb, &leave);
        QVERIFY(!gb->showsDropIndicator());

        // Mime data with no text: the drop must be refused and the order must stay a, b.
        QVERIFY(!dragAndDrop(gb, QString(), QPoint(10, 10), false));
        QCOMPARE(groupKeys(sidebar), (QStringList{a, b}));

        // A row of group B passes the drop to its group.
        SessionRowView* row = sidebar.rowFor(sb->id());
        QVERIFY(row && row->parentWidget() == gb);
        // The row leaves acceptDrops off, so Qt passes drags over it up to its parent group view.
        QVERIFY(!row->acceptDrops());
        // Dropping b on its own group is accepted and leaves the order as it was.
        QVERIFY(dragAndDrop(gb, b));
        QCOMPARE(groupKeys(sidebar), (QStringList{a, b}));
        // The second group view is looked up again after the drop instead of reusing gb.
        ProjectGroupView* newB = sidebar.groupViews()[1];
        // Sends b if the second group is still b, otherwise a. Either way, the drop carries a
        // folder that has a group and must be accepted.
        QVERIFY(dragAndDrop(newB, newB->dir() == b ? QString(b) : QString(a)));
    }

    void hoverGripFollowsHeaders()
    {
        m_state->createSession(AgentKind::claude, std::nullopt, a);
        m_state->createSession(AgentKind::claude, std::nullopt, b);
        SidebarView sidebar(m_state.get(), {});
        auto groups = sidebar.groupViews();
        // Setting the hovered folder shows the grip on that group only.
        sidebar.setHoveredGroupDir(a);
        QVERIFY(groups[0]->showsGrip());
        // Entering B before leaving A leaves the grip on B only.
        sidebar.setHoveredGroupDir(b);
        // Clearing a, which is no longer the hovered folder, leaves the grip on b. Clearing
        // applies only to the folder it names.
        sidebar.clearHoveredGroupDir(a);
        QVERIFY(!groups[0]->showsGrip());
        QVERIFY(groups[1]->showsGrip());
        sidebar.clearHoveredGroupDir(b);
        QVERIFY(!groups[1]->showsGrip());
    }

    // A group's add button opens a new session straight away for the plain temp folder. For the
    // makeRepo folder a, it creates no session and records a as the pending worktree base instead.
    void plusOpensSessionOrOffersWorktree()
    {
        const QString plain = TestSupport::makeTempDir(QStringLiteral("plain"));
        m_state->createSession(AgentKind::claude, std::nullopt, plain);
        m_state->createSession(AgentKind::claude, std::nullopt, a);
        SidebarView sidebar(m_state.get(), {});
        // Group 0 is the plain folder, since its session was created first. The click adds a third
        // session.
        sidebar.groupViews()[0]->addButton()->click();
        QCOMPARE(m_state->sessions().size(), 3);
        QVERIFY(!m_state->pendingWorktreeBase());
        // Group 1 is a: the count stays at 3 and a becomes the pending base.
        sidebar.groupViews()[1]->addButton()->click();
        QCOMPARE(m_state->sessions().size(), 3);
        QCOMPARE(m_state->pendingWorktreeBase(), std::optional<QString>(a));
    }

    // Dragging the grip moves the edge with the pointer, within 120…400.
    void dividerDragStaysInBounds()
    {
        MainView view(m_state.get(), SessionPanes(), {});
        view.resize(1000, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The width on a fresh defaults file is 180.
        QCOMPARE(view.sidebar()->sidebarWidth(), 180);
        QWidget* grip = view.dragHandle();
        QCOMPARE(grip->cursor().shape(), Qt::SplitHCursor);
        // The handle sits centred on the sidebar's right edge, to within one pixel.
        QVERIFY(qAbs(grip->geometry().center().x() - view.sidebar()->width()) <= 1);
        const QPoint start(3, 100);
        QTest::mousePress(grip, Qt::LeftButton, {}, start);
        QTest::mouseMove(grip, start + QPoint(40, 0));
        // Moving 40 pixels right from the press point: 180 + 40 = 220.
        QCOMPARE(view.sidebar()->sidebarWidth(), 220);
        QTest::mouseMove(grip, start + QPoint(900, 0));
        // 180 + 900 would be 1080, which is held at the upper limit of 400.
        QCOMPARE(view.sidebar()->sidebarWidth(), 400);
        QTest::mouseMove(grip, start + QPoint(-900, 0));
        // 180 − 900 is negative, which is held at the lower limit of 120. Each move is measured
        // from the press point, not from the previous move.
        QCOMPARE(view.sidebar()->sidebarWidth(), 120);
        QTest::mouseRelease(grip, Qt::LeftButton, {}, start + QPoint(-900, 0));
        // After release, the widget's actual width matches the stored sidebarWidth.
        QCOMPARE(view.sidebar()->width(), 120);
        // No band above the list: the window has the system's title bar.
        QCOMPARE(view.sidebar()->topSpace(), 0);
        view.sidebar()->setFullScreen(true);
        // Switching to full screen adds no band either.
        QCOMPARE(view.sidebar()->topSpace(), 0);
    }
};

// QTEST_MAIN builds a QApplication, which the widgets in these tests need.
QTEST_MAIN(TestSidebar)
#include "tst_sidebar.moc"
