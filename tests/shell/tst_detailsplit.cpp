// The split of a terminal session's detail area: each part is made once and
// kept while the other parts come and go.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "shell/SessionDetailView.h"

#include <QApplication>
#include <QSplitter>
#include <QTest>
#include <QVBoxLayout>

using namespace ShellTestSupport;

// Runs each test function against settings that init installs fresh, and builds a session detail
// view from pane makers that return plain named widgets, so the tests can read which parts are
// shown from widget names alone.
class TestDetailSplit : public QObject {
    Q_OBJECT
private:
    // Owns the settings store that installFreshSettings fills in, so it outlives each test
    // function that uses it.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

private slots:
    // QtTest calls init before every test function, so no test sees settings or appearance state
    // left behind by an earlier one.
    void init() { installFreshSettings(m_defaults, m_appearance); }

    // Each pane maker counts its calls in made, so the test can tell a part that was kept apart
    // from one that was destroyed and built again while the session's panel flags are switched on
    // and off.
    void partsLiveAsLongAsTheirFlag()
    {
        AppState::Options o;
        o.defaults = &UserDefaults::standard();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("backups"));
        o.home = QDir::homePath();
        AppState state(o);
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("split")),
                                           std::nullopt, ChatStyle::terminal);
        // Keyed by part name. A count above one means the part was closed and then made again, not
        // hidden and reused.
        QHash<QString, int> made;
        // The outer lambda returns a factory for one name. The inner lambda captures made by
        // reference and the name by value, so every factory handed to SessionPanes adds to the
        // same table.
        const auto maker = [&made](const QString& name) {
            return [&made, name](AgentSession*, QWidget* parent) {
                ++made[name];
                auto* w = new QWidget(parent);
                w->setObjectName(name);
                return w;
            };
        };
        SessionPanes panes;
        panes.terminal = maker(QStringLiteral("terminal"));
        // The reclaim maker takes an extra callback that this test ignores. It hands the same
        // counting factory the name "reclaim", so a reclaim part shows up in names() like any
        // other part.
        panes.reclaim = [&](AgentSession* s, std::function<void()>, QWidget* parent) {
            return maker(QStringLiteral("reclaim"))(s, parent);
        };
        panes.localhostPanel = maker(QStringLiteral("localhost"));
        panes.browserPanel = maker(QStringLiteral("browser"));
        // The view is shown 1400 wide, the width at which the other test expects all three parts
        // side by side, so nothing here drops out for lack of room.
        SessionDetailView detail(session.data(), panes);
        detail.resize(1400, 600);
        detail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&detail));
        // The terminal sits on a backdrop of its own.
        const auto nameOf = [](QWidget* part) {
            // A part is either the widget a maker returned or a wrapper around it; the terminal
            // sits on a backdrop. If the part has no name, the name of its first direct child
            // widget is used, and an empty string if there is none.
            if (!part->objectName().isEmpty())
                return part->objectName();
            auto* inner = part->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
            return inner ? inner->objectName() : QString();
        };
        const auto names = [&] {
            QStringList out;
            for (QWidget* part : detail.paneParts())
                out << nameOf(part);
            return out;
        };
        // The terminal pointer is kept so later checks can show that this same object stays in
        // place through every toggle and the return to a single pane.
        QWidget* terminal = detail.paneParts().first();
        QCOMPARE(names(), QStringList{"terminal"});
        session->setShowLocalhostPanel(true);
        QWidget* localhost = detail.paneParts().last();
        QCOMPARE(names(), (QStringList{"terminal", "localhost"}));
        // Three open and close rounds of the browser. The terminal and localhost parts stay, and
        // each round makes a new browser part: three browser parts so far.
        for (int round = 0; round < 3; ++round) {
            session->setShowBrowserPanel(true);
            QCOMPARE(names(), (QStringList{"terminal", "localhost", "browser"}));
            session->setShowBrowserPanel(false);
            QCOMPARE(names(), (QStringList{"terminal", "localhost"}));
        }
        // The browser first, then the preview opens and closes between.
        session->setShowBrowserPanel(true);
        session->setShowLocalhostPanel(false);
        QCOMPARE(names(), (QStringList{"terminal", "browser"}));
        session->setShowLocalhostPanel(true);
        QCOMPARE(names(), (QStringList{"terminal", "localhost", "browser"}));
        // The reopened preview goes back between the terminal and the browser, at index 1 of the
        // splitter, and is not appended at the end.
        QCOMPARE(detail.split()->indexOf(detail.paneParts()[1]), 1);
        // Worked counts: the terminal is made once. Localhost is made twice, once at the start and
        // once on reopening. The browser is made four times, three rounds plus the opening before
        // the preview closed.
        QCOMPARE(made.value(QStringLiteral("terminal")), 1);
        QCOMPARE(made.value(QStringLiteral("localhost")), 2);
        QCOMPARE(made.value(QStringLiteral("browser")), 4);
        QCOMPARE(detail.paneParts().first(), terminal);
        Q_UNUSED(localhost);

        session->setShowLocalhostPanel(false);
        session->setShowBrowserPanel(false);
        // With both flags off only the terminal remains. split() then returns null and pane() is
        // the terminal widget itself, still visible and still made once, so taking the splitter
        // away keeps the terminal object.
        QCOMPARE(detail.paneParts(), QList<QWidget*>{terminal});
        QVERIFY(!detail.split());
        QCOMPARE(detail.pane(), terminal);
        QVERIFY(terminal->isVisible());
        QCOMPARE(made.value(QStringLiteral("terminal")), 1);
        // Every part that is left is checked for visibility, so a part taken out of the splitter
        // is not left hidden.
        for (QWidget* part : detail.paneParts())
            QVERIFY(part->isVisible());

        // A phone taking the session replaces the terminal alone.
        session->setShowBrowserPanel(true);
        // The browser object is held so the test can check that it survives the change of view
        // driver.
        QWidget* browser = detail.paneParts().last();
        // A remote driver with a fresh id replaces only the terminal part, with a reclaim part.
        // The browser keeps its object, and its count of five comes from its reopening just
        // before, not from being rebuilt here.
        session->setViewDriver(ViewDriver::remote(QUuid::createUuid()));
        QCOMPARE(names(), (QStringList{"reclaim", "browser"}));
        QCOMPARE(detail.paneParts().last(), browser);
        QCOMPARE(made.value(QStringLiteral("browser")), 5);
    }

    // The split never holds more than its width: the panes shrink to their
    // minimum widths, and below that the side panels give way, the one
    // opened later first, and come back when there is room again.
    void sidePanelsGiveWay_data()
    {
        // Each row gives the width of the area, the order in which the two panels are opened, and
        // the names that should remain visible.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("browserFirst");
        QTest::addColumn<QStringList>("shown");
        // The second and third rows pin the limit for three parts at exactly 3 * pane + 2 pixels:
        // at that width all three show, and one pixel less drops the panel opened later.
        const int pane = SessionDetailView::minimumPaneWidth;
        QTest::newRow("wide: all three") << 1400 << false << QStringList{"terminal", "localhost", "browser"};
        QTest::newRow("just wide enough for three") << 3 * pane + 2 << false
                                                    << QStringList{"terminal", "localhost", "browser"};
        QTest::newRow("one short of three: the later one goes") << 3 * pane + 1 << false
                                                                << QStringList{"terminal", "localhost"};
        // At the same width the two orders keep different panels, because the one opened later
        // gives way first: browser first drops localhost.
        QTest::newRow("opened the other way round") << 843 << true << QStringList{"terminal", "browser"};
        QTest::newRow("1024-wide window") << 843 << false << QStringList{"terminal", "localhost"};
        // At 619 pixels both side panels give way and only the terminal is visible.
        QTest::newRow("800-wide window: the terminal alone") << 619 << false << QStringList{"terminal"};
    }
    // The detail view sits in a host whose layout has no margins, so its width follows the host's
    // width exactly, which check waits for before reading the parts.
    void sidePanelsGiveWay()
    {
        QFETCH(int, width);
        QFETCH(bool, browserFirst);
        QFETCH(QStringList, shown);
        AppState::Options o;
        o.defaults = &UserDefaults::standard();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("backups"));
        o.home = QDir::homePath();
        AppState state(o);
        auto session = state.createSession(AgentKind::claude, std::nullopt, TestSupport::makeTempDir(QStringLiteral("w")),
                                           std::nullopt, ChatStyle::terminal);
        const auto maker = [](const QString& name) {
            return [name](AgentSession*, QWidget* parent) {
                auto* w = new QWidget(parent);
                w->setObjectName(name);
                return w;
            };
        };
        SessionPanes panes;
        panes.terminal = maker(QStringLiteral("terminal"));
        panes.localhostPanel = maker(QStringLiteral("localhost"));
        panes.browserPanel = maker(QStringLiteral("browser"));
        QWidget host;
        // Zero margins keep the layout from taking pixels away from the view. Otherwise the
        // threshold rows would be off by the margin width.
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* detail = new SessionDetailView(session.data(), panes, &host);
        layout->addWidget(detail);
        host.resize(1400, 500);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The order of these two calls sets which panel counts as opened later, and that panel
        // gives way first.
        if (browserFirst) {
            session->setShowBrowserPanel(true);
            session->setShowLocalhostPanel(true);
        } else {
            session->setShowLocalhostPanel(true);
            session->setShowBrowserPanel(true);
        }
        // Parts that give way are filtered out by visibility. The session's flags stay set, as the
        // last check shows, so giving way does not close a panel.
        const auto visibleParts = [&] {
            QList<QWidget*> out;
            for (QWidget* part : detail->paneParts())
                if (part->isVisible())
                    out << part;
            return out;
        };
        const auto nameOf = [](QWidget* part) {
            if (!part->objectName().isEmpty())
                return part->objectName();
            auto* inner = part->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
            return inner ? inner->objectName() : QString();
        };
        // The lambda inside QTRY_VERIFY is called as part of the checked expression, so each retry
        // rebuilds names from scratch until the layout has caught up or the timeout ends.
        const auto check = [&](int w, const QStringList& expected) {
            host.resize(w, 500);
            QTRY_COMPARE(detail->width(), w);
            QStringList names;
            QTRY_VERIFY([&] {
                names.clear();
                for (QWidget* part : visibleParts())
                    names << nameOf(part);
                return names == expected;
            }());
            // Side by side within the area, none over another, each at least its minimum.
            TestSupport::settleLayouts();
            // right holds one past the previous part's right edge. For example, a part at x 0 and
            // 300 wide sets it to 300, and the next part must start at 300 or later. Each part
            // must also end before w, so parts run left to right without overlap inside the area.
            int right = 0;
            for (QWidget* part : visibleParts()) {
                const QRect r(part->mapTo(detail, QPoint(0, 0)), part->size());
                QVERIFY2(r.left() >= right, qPrintable(QStringLiteral("%1 starts at %2, before %3").arg(nameOf(part)).arg(r.left()).arg(right)));
                QVERIFY2(r.right() < w, qPrintable(QStringLiteral("%1 ends at %2 of %3").arg(nameOf(part)).arg(r.right()).arg(w)));
                QVERIFY(part->width() >= part->minimumWidth());
                right = r.right() + 1;
            }
        };
        // The data row's width is checked first, then 1400, to show that panels which gave way
        // come back in their places.
        check(width, shown);
        // The area asks for no more than the terminal needs: a narrow window stays narrow.
        QCOMPARE(detail->minimumSizeHint().width(), SessionDetailView::minimumPaneWidth);
        // Room again: every panel is back, in its place.
        check(1400, QStringList{"terminal", "localhost", "browser"});
        // After shrinking and growing again, both panel flags are still true: giving way only hid
        // the panels.
        QCOMPARE(session->showLocalhostPanel() && session->showBrowserPanel(), true);
    }
};

QTEST_MAIN(TestDetailSplit)
#include "tst_detailsplit.moc"
