// The status item: how sessions are summed up, and the item itself in a real
// tray (trayer under the test's X server): its picture, tooltip and menu, one
// refresh per turn of the event loop, choosing from it, and closing the main
// window while it is shown.

#include "ShellAppOptions.h"
#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "shell/AppMenus.h"
#include "shell/MainView.h"
#include "shell/MenuBarController.h"
#include "widgets/ShellTheme.h"

#include <QAction>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>

using namespace ShellTestSupport;

// Runs two kinds of checks. Data-driven rows pin the pure rules: how one session's status and
// attention flag map to a StatusIcon, how a list of icons sums to one, and each icon's symbol,
// text, colour, tooltip and image. The item tests drive the shared MenuBarController that init
// creates for every test, set its appState, and read currentStatus, refreshCount, menuBuildCount,
// the tray icon and the menu. initTestCase must start the tray host first, because before it no
// tray is available; cleanup clears the shared pointers before the objects behind them go.
// Registering StatusIcon as a metatype lets it travel through QTest columns and QFETCH.
Q_DECLARE_METATYPE(StatusIcon)

namespace {

// The colour most opaque pixels of an icon have: the symbol's fill.
QRgb fillOf(const QIcon& icon)
{
    // Converting to ARGB32 lets qAlpha and the pixel comparisons work the same whatever format the
    // icon renders in.
    const QImage image = icon.pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32);
    // Only fully opaque pixels are counted, so anti-aliased edges, which blend with transparency,
    // never compete with the fill.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255)
                ++counts[image.pixel(x, y)];
    // The strict > keeps the first of two equal counts, and QHash order is unspecified, so ties
    // fall either way; an icon with no opaque pixel gives 0.
    QRgb best = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

// Flattens a menu to strings for comparing. iconText, unlike text, drops mnemonic markers, so an
// action whose text is "R&&D" compares as "R&D".
QStringList titles(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->iconText());
    return out;
}

} // namespace

// Holds the per-test objects: the defaults and appearance that freshStart replaces, the tray host
// process that runs across all tests, and the controller that init installs as the shared one.
class TestStatusItem : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // Started once in initTestCase and stopped in cleanupTestCase, so every test shares one tray.
    QProcess m_trayHost;
    // Owned here; MenuBarController::setShared only receives a raw pointer, which is why cleanup
    // clears that pointer before the reset.
    std::unique_ptr<MenuBarController> m_controller;

    // Makes a claude terminal session in its own temp dir. An empty name passes nullopt, so the
    // session keeps its default display name. Every new session starts idle, so the sum starts
    // from a known value.
    AgentSessionPtr add(AppState& state, const QString& name = QString())
    {
        auto s = state.createSession(AgentKind::claude, name.isEmpty() ? std::nullopt : std::optional<QString>(name),
                                     TestSupport::makeTempDir(QStringLiteral("t")), std::nullopt, ChatStyle::terminal);
        s->setTerminalStatus(AgentStatus::idle);
        return s;
    }

private slots:
    void initTestCase()
    {
        ShellAppOptions::installFakeAgentTools();
        // Other platforms skip instead of failing, since every item test needs an X tray.
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("needs an X server with a tray");
        if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
            QFAIL("trayer is missing (see .ci/debian-packages.txt)");
        // Without a tray host there is no item to show.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        // The arguments put a small strip at the top right of the screen to act as the tray.
        m_trayHost.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"),
                                                    QStringLiteral("--align"), QStringLiteral("right"),
                                                    QStringLiteral("--widthtype"), QStringLiteral("request"),
                                                    QStringLiteral("--height"), QStringLiteral("24")});
        QVERIFY(m_trayHost.waitForStarted());
        // The host registers with the X server after it starts, so availability is polled for up
        // to 15 s instead of checked once.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    }

    void cleanupTestCase()
    {
        m_trayHost.terminate();
        // terminate only asks the process to stop; the 5 s wait lets it exit before the test
        // binary does.
        m_trayHost.waitForFinished(5000);
    }

    void init()
    {
        // New defaults and appearance each time, so mode, accent or the icon switch set by one
        // test never carry into the next.
        ShellAppOptions::freshStart(m_defaults, m_appearance);
        m_controller = std::make_unique<MenuBarController>();
        MenuBarController::setShared(m_controller.get());
    }

    void cleanup()
    {
        // The shared pointer is cleared before reset, so nothing reaches a destroyed controller
        // through it.
        MenuBarController::setShared(nullptr);
        m_controller.reset();
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // MARK: the rules

    void oneSession_data()
    {
        // Status travels as an int, since only StatusIcon is registered as a metatype here.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("attention");
        QTest::addColumn<StatusIcon>("icon");
        // The rows fix a precedence: errored beats attention, attention beats every other status,
        // and without attention each status maps to its own icon.
        QTest::newRow("errored wins over attention") << int(AgentStatus::errored) << true << StatusIcon::errored;
        QTest::newRow("errored") << int(AgentStatus::errored) << false << StatusIcon::errored;
        QTest::newRow("busy with attention") << int(AgentStatus::busy) << true << StatusIcon::needsAttention;
        QTest::newRow("idle with attention") << int(AgentStatus::idle) << true << StatusIcon::needsAttention;
        QTest::newRow("exited with attention") << int(AgentStatus::exited) << true << StatusIcon::needsAttention;
        QTest::newRow("busy") << int(AgentStatus::busy) << false << StatusIcon::working;
        QTest::newRow("idle") << int(AgentStatus::idle) << false << StatusIcon::idle;
        QTest::newRow("exited") << int(AgentStatus::exited) << false << StatusIcon::exited;
    }

    void oneSession()
    {
        QFETCH(int, status);
        QFETCH(bool, attention);
        QFETCH(StatusIcon, icon);
        QCOMPARE(statusIconFor(AgentStatus(status), attention), icon);
    }

    void sum_data()
    {
        using L = QList<StatusIcon>;
        QTest::addColumn<L>("icons");
        QTest::addColumn<StatusIcon>("sum");
        // An empty list sums to idle, not to exited.
        QTest::newRow("none: idle") << L{} << StatusIcon::idle;
        QTest::newRow("busy, idle, errored: errored")
            << L{StatusIcon::working, StatusIcon::idle, StatusIcon::errored} << StatusIcon::errored;
        // Precedence in the sum is errored, then needsAttention, then working, then idle.
        QTest::newRow("attention over working") << L{StatusIcon::working, StatusIcon::needsAttention}
                                                << StatusIcon::needsAttention;
        QTest::newRow("working over idle") << L{StatusIcon::idle, StatusIcon::working} << StatusIcon::working;
        // Exited only wins when every icon is exited; a single idle among exited ones gives idle.
        QTest::newRow("exited and idle: idle") << L{StatusIcon::exited, StatusIcon::idle, StatusIcon::exited}
                                               << StatusIcon::idle;
        QTest::newRow("all exited") << L{StatusIcon::exited, StatusIcon::exited} << StatusIcon::exited;
    }

    void sum()
    {
        QFETCH(QList<StatusIcon>, icons);
        QFETCH(StatusIcon, sum);
        QCOMPARE(menuBarStatus(icons), sum);
    }

    void table_data()
    {
        QTest::addColumn<StatusIcon>("icon");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        // Each row pins all five outputs of one icon together: symbol name, state text, colour,
        // tooltip and image.
        QTest::newRow("working") << StatusIcon::working << "ellipsis.circle.fill" << "working" << ShellTheme::accent();
        QTest::newRow("attention") << StatusIcon::needsAttention << "exclamationmark.circle.fill" << "needs attention"
                                   << ShellTheme::hex("#F0A646", "#D28500");
        QTest::newRow("errored") << StatusIcon::errored << "xmark.circle.fill" << "a session errored"
                                 << ShellTheme::hex("#EC5D4B", "#C83122");
        QTest::newRow("exited") << StatusIcon::exited << "minus.circle.fill" << "all sessions exited"
                                << ShellTheme::textTertiary();
        QTest::newRow("idle") << StatusIcon::idle << "checkmark.circle.fill" << "idle"
                              << ShellTheme::hex("#5CB572", "#348F4F");
    }

    void table()
    {
        QFETCH(StatusIcon, icon);
        QFETCH(QString, symbol);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        QCOMPARE(statusIconSymbol(icon), symbol);
        QCOMPARE(statusIconStateText(icon), text);
        QCOMPARE(MenuBarController::statusColor(icon), color);
        // The tooltip is the fixed prefix plus the state text, so idle reads as the prefix
        // followed by "idle".
        QCOMPARE(MenuBarController::toolTipFor(icon), QStringLiteral("corvanta — ") + text);
        QVERIFY(!MenuBarController::statusImage(icon, 15).isNull());
    }

    // MARK: the item

    void itemFollowsTheSessions()
    {
        auto state = makeTestState(m_defaults.get());
        MenuBarController& item = *m_controller;
        // Nothing before the state is set.
        item.setVisible(true);
        // setVisible(true) has no effect until appState is set.
        QVERIFY(!item.isVisible());
        item.appState = state.get();
        item.setVisible(true);
        QVERIFY(item.isVisible());
        QSystemTrayIcon* tray = item.statusItem();
        QVERIFY(tray->isVisible());
        // A second setVisible(true) reuses the same QSystemTrayIcon instead of making another.
        item.setVisible(true);
        QCOMPARE(item.statusItem(), tray);

        QCOMPARE(item.currentStatus(), StatusIcon::idle);
        QCOMPARE(tray->toolTip(), QStringLiteral("corvanta — idle"));
        QCOMPARE(titles(item.menu()), (QStringList{"No sessions", "---", "Open corvanta"}));
        // With no sessions the menu holds a disabled placeholder row, a separator and the open
        // row.
        QVERIFY(!item.menu()->actions().first()->isEnabled());

        // Working, idle and errored sum to errored. QTRY is needed because the item refreshes on a
        // later turn of the event loop, not inside setTerminalStatus.
        auto busy = add(*state);
        auto idle = add(*state, QStringLiteral("R&D"));
        auto errored = add(*state);
        busy->setTerminalStatus(AgentStatus::busy);
        errored->setTerminalStatus(AgentStatus::errored);
        QTRY_COMPARE(item.currentStatus(), StatusIcon::errored);
        QCOMPARE(tray->toolTip(), QStringLiteral("corvanta — a session errored"));
        QMenu* menu = item.menu();
        // Rows follow session order; the "&" in "R&D" comes back unchanged through iconText, not
        // as a mnemonic.
        QCOMPARE(titles(menu), (QStringList{busy->displayName(), "R&D", errored->displayName(), "---", "Open corvanta"}));
        // Each row carries its own session's icon, as an int, in the statusIcon property.
        QCOMPARE(menu->actions()[0]->property("statusIcon").toInt(), int(StatusIcon::working));
        QCOMPARE(menu->actions()[1]->property("statusIcon").toInt(), int(StatusIcon::idle));
        QCOMPARE(menu->actions()[2]->property("statusIcon").toInt(), int(StatusIcon::errored));
        QVERIFY(!menu->actions()[0]->icon().isNull());

        // Exited and idle give idle; all exited, exited.
        state->removeSession(errored.get());
        busy->setTerminalStatus(AgentStatus::exited);
        QTRY_COMPARE(item.currentStatus(), StatusIcon::idle);
        idle->setTerminalStatus(AgentStatus::exited);
        QTRY_COMPARE(item.currentStatus(), StatusIcon::exited);
        QCOMPARE(tray->toolTip(), QStringLiteral("corvanta — all sessions exited"));

        // A new name shows at once.
        idle->setCustomName(QStringLiteral("renamed"));
        // A rename with no status change must still rebuild the menu.
        QTRY_VERIFY(titles(item.menu()).contains(QStringLiteral("renamed")));
    }

    void oneRefreshPerTurn()
    {
        auto state = makeTestState(m_defaults.get());
        auto a = add(*state);
        auto b = add(*state);
        MenuBarController& item = *m_controller;
        item.appState = state.get();
        item.setVisible(true);
        // Fifty rounds of changes in one turn must coalesce: none refreshes synchronously, exactly
        // one refresh follows, and 50 ms later there is still no second.
        const int refreshes = item.refreshCount();
        for (int i = 0; i < 50; ++i) {
            a->setTerminalStatus(i % 2 ? AgentStatus::busy : AgentStatus::idle);
            b->setNeedsAttention(i % 2 == 0);
        }
        QCOMPARE(item.refreshCount(), refreshes);
        QTRY_COMPARE(item.refreshCount(), refreshes + 1);
        QTest::qWait(50);
        QCOMPARE(item.refreshCount(), refreshes + 1);
        // The one refresh saw the last values.
        QCOMPARE(item.currentStatus(), StatusIcon::working);

        // Hidden: changes refresh nothing and build no menu.
        (void)item.menu();
        const int builds = item.menuBuildCount();
        item.setVisible(false);
        QVERIFY(!item.isVisible());
        a->setTerminalStatus(AgentStatus::errored);
        add(*state);
        QTest::qWait(50);
        QCOMPARE(item.refreshCount(), refreshes + 1);
        QCOMPARE(item.menuBuildCount(), builds);
        // Shown again: the current state at once.
        item.setVisible(true);
        // No QTRY: showing again refreshes at once, picking up the errored status set while
        // hidden.
        QCOMPARE(item.currentStatus(), StatusIcon::errored);
    }

    // The icon and the menu's images are drawn again in the new colours,
    // once for a switch of both mode and accent in one turn.
    void followsTheTheme_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("switchMode");
        QTest::addColumn<bool>("switchAccent");
        QTest::newRow("idle, light to dark") << false << true << false;
        QTest::newRow("working, another accent") << true << false << true;
        QTest::newRow("working, both at once") << true << true << true;
    }

    void followsTheTheme()
    {
        QFETCH(bool, busy);
        QFETCH(bool, switchMode);
        QFETCH(bool, switchAccent);
        AppearanceManager& appearance = AppearanceManager::shared();
        // Starting from light and indigo makes every row's switch change the colour, which the
        // check on after confirms.
        appearance.setMode(AppearanceMode::light);
        appearance.setAccent(AccentPalette::indigo);
        auto state = makeTestState(m_defaults.get());
        auto s = add(*state);
        if (busy)
            s->setTerminalStatus(AgentStatus::busy);
        MenuBarController& item = *m_controller;
        item.appState = state.get();
        item.setVisible(true);
        QVERIFY(item.isVisible());
        const StatusIcon shown = busy ? StatusIcon::working : StatusIcon::idle;
        QTRY_COMPARE(item.currentStatus(), shown);
        const QRgb before = MenuBarController::statusColor(shown).rgb();
        // The same fill is expected on the tray icon and on the first row's image.
        QCOMPARE(fillOf(item.statusItem()->icon()), before);
        QCOMPARE(fillOf(item.menu()->actions().first()->icon()), before);

        // Lets any refresh still queued from showing run first, so the count below starts after
        // it.
        QTest::qWait(20);
        const int refreshes = item.refreshCount();
        if (switchMode)
            appearance.setMode(AppearanceMode::dark);
        if (switchAccent)
            appearance.setAccent(AccentPalette::coral);
        const QRgb after = MenuBarController::statusColor(shown).rgb();
        QVERIFY(after != before);
        QTRY_COMPARE(fillOf(item.statusItem()->icon()), after);
        QCOMPARE(fillOf(item.menu()->actions().first()->icon()), after);
        QTest::qWait(50);
        // One refresh even when both mode and accent switch in the same turn.
        QCOMPARE(item.refreshCount(), refreshes + 1);

        // Hidden, a switch draws nothing.
        item.setVisible(false);
        appearance.setMode(AppearanceMode::light);
        QTest::qWait(50);
        QCOMPARE(item.refreshCount(), refreshes + 1);
    }

    // A long session title is cut to 40 characters, so the menu keeps a
    // sensible width; "&" still shows as itself.
    void longTitlesAreCut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // Titles up to 40 characters pass unchanged; longer ones keep 39 and add U+2026. For
        // example, "R&D " plus 35 x makes 39 characters before the ellipsis, with "&" counting as
        // one.
        const QString forty = QStringLiteral("a").repeated(40);
        QTest::newRow("short") << QStringLiteral("fix the parser") << QStringLiteral("fix the parser");
        QTest::newRow("exactly 40") << forty << forty;
        QTest::newRow("41") << forty + u'b' << QStringLiteral("a").repeated(39) + QChar(0x2026);
        QTest::newRow("very long, with &") << QStringLiteral("R&D ") + QStringLiteral("x").repeated(300)
                                          << QStringLiteral("R&D ") + QStringLiteral("x").repeated(35) + QChar(0x2026);
        // An emoji across the cut is dropped whole, never split in half.
        QTest::newRow("emoji at the cut") << QStringLiteral("b").repeated(38) + QStringLiteral("\U0001F600tail")
                                         << QStringLiteral("b").repeated(38) + QChar(0x2026);
    }
    void longTitlesAreCut()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        auto state = makeTestState(m_defaults.get());
        add(*state, name);
        MenuBarController& item = *m_controller;
        item.appState = state.get();
        item.setVisible(true);
        // value(0) gives an empty string while the menu has no rows, so the poll fails cleanly
        // instead of indexing past the end.
        QTRY_COMPARE(titles(item.menu()).value(0), shown);
    }

    // The menu with a very long title, as the user sees it, dark and light.
    void longTitleScreenshot_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void longTitleScreenshot()
    {
        QFETCH(bool, dark);
        AppearanceManager::shared().setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        auto state = makeTestState(m_defaults.get());
        add(*state, QStringLiteral("Refactor the whole settings storage so that every pane reads through one "
                                   "model and writes atomically, then update the tests and the README"));
        add(*state, QStringLiteral("short one"));
        MenuBarController& item = *m_controller;
        item.appState = state.get();
        item.setVisible(true);
        QMenu* menu = item.menu();
        // Two rows, a separator and the open row make four actions; waiting for four means both
        // sessions are in the menu before the popup.
        QTRY_COMPARE(menu->actions().size(), 4);
        menu->popup(QPoint(200, 200));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QTest::qWait(100);
        const QImage shot = menu->grab().toImage();
        // The picture is saved under artifacts in the binary dir, one file per mode.
        const QString dir = TestSupport::binaryDir() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        QVERIFY(shot.save(dir + QStringLiteral("/tray-menu-long-title-%1.png").arg(dark ? "dark" : "light")));
        // Far narrower than the 1,260 px the whole title took.
        QVERIFY2(menu->width() < 480, qPrintable(QString::number(menu->width())));
        // The cut title is drawn: its row holds ink of the menu's text colour
        // up to near the end of the row.
        const QRect row = menu->actionGeometry(menu->actions().first());
        const QColor ink = menu->palette().color(QPalette::WindowText);
        int rightmost = -1;
        for (int x = row.left(); x <= row.right(); ++x)
            for (int y = row.top(); y <= row.bottom(); ++y) {
                // grab may use a device pixel ratio above 1, so widget coordinates are scaled to
                // image pixels.
                const QColor c = shot.pixelColor(x * shot.width() / menu->width(), y * shot.height() / menu->height());
                // A pixel counts as ink when its summed RGB distance to the text colour is under
                // 90.
                if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) < 90)
                    rightmost = std::max(rightmost, x);
            }
        // The rightmost ink must pass the row's midpoint, so the cut title is really drawn, not
        // missing or clipped short.
        QVERIFY2(rightmost > row.left() + row.width() / 2, qPrintable(QString::number(rightmost)));
        menu->hide();
        AppearanceManager::shared().setMode(AppearanceMode::dark);
    }

    void choosingFromTheItem()
    {
        // The app works with the shared controller from init, which is why m_controller turns
        // visible once the icon setting is on.
        CorvantaApp app(ShellAppOptions::quiet());
        auto first = add(*app.appState());
        auto second = add(*app.appState());
        app.appState()->setSelectedSessionID(first->id());
        AppearanceManager::shared().setShowMenuBarIcon(true);
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        MenuBarController& item = *m_controller;
        QTRY_VERIFY(item.isVisible());

        // "Open corvanta" leaves the selection as it was.
        app.window()->hide();
        // last() is the open row; hiding the window first proves that this row shows it again.
        item.menu()->actions().last()->trigger();
        QTRY_VERIFY(app.window()->isVisible());
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(first->id()));
        // A row selects its session and brings the window forward, also from hidden.
        app.window()->hide();
        // actions()[1] is the second session's row; choosing it changes the selection
        // synchronously.
        item.menu()->actions()[1]->trigger();
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(second->id()));
        QTRY_VERIFY(app.window()->isVisible());
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void closingTheWindow()
    {
        int quits = 0;
        CorvantaApp::Options o = ShellAppOptions::quiet();
        // Quitting is replaced by a counter, so a quit is observed without ending the test
        // process.
        o.quit = [&] { ++quits; };
        CorvantaApp app(o);
        auto s = add(*app.appState());
        AppearanceManager::shared().setShowMenuBarIcon(true);
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        MenuBarController& item = *m_controller;
        QTRY_VERIFY(item.isVisible());
        QVERIFY(ShellAppOptions::waitForVersionRun(app));

        // With the item shown closing only hides: the sessions run on.
        QVERIFY(app.window()->close());
        QTest::qWait(50);
        QCOMPARE(quits, 0);
        QVERIFY(!app.window()->isVisible());
        // While the item is shown, closing the last window must not end the application.
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        QCOMPARE(app.appState()->sessions().size(), 1);
        QVERIFY(app.appState()->session(s->id()));
        item.menu()->actions().last()->trigger();
        QTRY_VERIFY(app.window()->isVisible());
        QCOMPARE(app.mainView()->state()->sessions().size(), 1);

        // Switching the item off while the window is closed shows it again.
        QVERIFY(app.window()->close());
        // Turning the icon off hides the item at once and brings the closed window back, so the
        // app is never left with neither.
        AppearanceManager::shared().setShowMenuBarIcon(false);
        QVERIFY(!item.isVisible());
        QTRY_VERIFY(app.window()->isVisible());

        // With the item off closing quits, once.
        QVERIFY(app.window()->close());
        // QTRY waits for the first quit; the extra 50 ms confirms that one close counted only
        // once.
        QTRY_COMPARE(quits, 1);
        QTest::qWait(50);
        QCOMPARE(quits, 1);
        // Quit is only counted, so the window is brought back before the menu command runs.
        app.bringWindowForward();
        // So does "Quit corvanta".
        app.menus()->action(QStringLiteral("quit"))->trigger();
        // The quit action reaches the same counter synchronously, so a plain QCOMPARE is enough.
        QCOMPARE(quits, 2);
    }
};

QTEST_MAIN(TestStatusItem)
#include "tst_statusitem.moc"
