// The main window's menus: the session commands and their enabled rules,
// titles and shortcuts, the update checks, the Settings menu and the
// settings windows, and which keys a focused terminal leaves to the menus.

#include "ShellAppOptions.h"
#include "ShellTestSupport.h"
#include "model/FakeChatRuntime.h"

#include "agents/CodexDispatcher.h"
#include "browser/BrowserMCPServer.h"
#include "browser/MCPSettingsView.h"
#include "model/AppState.h"
#include "platform/terminal/TerminalEmulatorView.h"
#include "shell/AppMenus.h"
#include "shell/AuxiliaryWindows.h"
#include "shell/MainView.h"
#include "shell/SessionCommands.h"
#include "remote/RemoteSettingsView.h"
#include "shell/StandInSettingsPanes.h"
#include "assistant/control/ControlGrants.h"
#include "assistant/mail/EmailSettingsView.h"
#include "platform/X11ScreenInput.h"
#include "shell/UpdaterController.h"

#include <QAction>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTcpServer>
#include <QThread>

#include "widgets/ShellTheme.h"

using namespace ShellTestSupport;

namespace {

// Separators appear as "---", so the expected lists show where a menu is divided.
QStringList titlesOf(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

// Skips separators, so the result lines up with the real actions only. PortableText keeps names
// such as "Ctrl+Shift+]" independent of the platform, and an action without a shortcut gives "".
QStringList shortcutsOf(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            out << a->shortcut().toString(QKeySequence::PortableText);
    return out;
}

// Records the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls the slot named in setUrlHandler, "open", for each URL of that scheme,
    // so it must stay a slot with that name.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

// An updater whose flag the test sets, from any thread.
class FakeUpdater : public SoftwareUpdater {
    Q_OBJECT
public:
    // m_value is atomic because report runs on a worker thread while the controller may read
    // canCheckForUpdates on the main thread.
    explicit FakeUpdater(bool initial) : m_value(initial) {}
    bool canCheckForUpdates() const override { return m_value; }
    void checkForUpdates() override { ++checks; }
    // Sets the value, then emits from the calling thread. Moving the change onto the controller's
    // thread is left to the controller.
    void report(bool v)
    {
        m_value = v;
        emit canCheckForUpdatesChanged(v);
    }
    std::atomic<bool> m_value;
    // Counts the check requests that reach the updater.
    int checks = 0;
};

} // namespace

class TestMenus : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

    // Looks an action up by object name. The warning names any missing action before a caller
    // dereferences the null.
    static QAction* act(CorvantaApp& app, const char* name)
    {
        QAction* a = app.menus()->action(QString::fromLatin1(name));
        if (!a)
            qWarning("no action %s", name);
        return a;
    }

    // A shown application with n terminal sessions in fresh folders.
    static QList<AgentSessionPtr> addSessions(CorvantaApp& app, int n, ChatStyle style = ChatStyle::terminal)
    {
        // Each session gets a new temporary folder, so no two share a working directory.
        QList<AgentSessionPtr> out;
        for (int i = 0; i < n; ++i)
            out << app.appState()->createSession(AgentKind::claude, std::nullopt,
                                                 TestSupport::makeTempDir(QStringLiteral("s")), std::nullopt, style);
        return out;
    }

private slots:
    void initTestCase()
    {
        ShellAppOptions::installFakeAgentTools();
    }

    void init()
    {
        ShellAppOptions::freshStart(m_defaults, m_appearance);
    }

    void cleanup()
    {
        // Clears the shared objects that freshStart set, before the next init.
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // MARK: headless rules

    void selectAdjacent_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("selected"); // -1 none, -2 stale
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("expected"); // -1 none
        // Traced with 3 sessions: next from index 2 is (2+1) mod 3 = 0, and previous from 0 is
        // (0−1+3) mod 3 = 2. Without a valid selection, either direction lands on the first.
        QTest::newRow("next from the third wraps to the first") << 3 << 2 << 1 << 0;
        QTest::newRow("previous from the first wraps to the third") << 3 << 0 << -1 << 2;
        QTest::newRow("next from the first") << 3 << 0 << 1 << 1;
        QTest::newRow("no selection: first (next)") << 3 << -1 << 1 << 0;
        QTest::newRow("no selection: first (previous)") << 3 << -1 << -1 << 0;
        QTest::newRow("stale selection: first") << 3 << -2 << -1 << 0;
        // A single session steps to itself, and zero sessions select nothing.
        QTest::newRow("one session: itself") << 1 << 0 << 1 << 0;
        QTest::newRow("no sessions: nothing") << 0 << -1 << 1 << -1;
    }

    void selectAdjacent()
    {
        QFETCH(int, count);
        QFETCH(int, selected);
        QFETCH(int, offset);
        QFETCH(int, expected);
        auto state = makeTestState(m_defaults.get());
        QList<AgentSessionPtr> sessions;
        for (int i = 0; i < count; ++i)
            sessions << state->createSession(AgentKind::claude, std::nullopt,
                                             TestSupport::makeTempDir(QStringLiteral("s")), std::nullopt,
                                             ChatStyle::terminal);
        if (selected >= 0)
            state->setSelectedSessionID(sessions[selected]->id());
        else
            state->setSelectedSessionID(selected == -2 ? std::optional<QUuid>(QUuid::createUuid()) : std::nullopt);
        // The selection setter runs even when it lands where it was: the
        // attention mark goes.
        if (expected >= 0)
            sessions[expected]->setNeedsAttention(true);
        SessionCommands::selectAdjacentSession(*state, offset);
        if (expected < 0) {
            // With no sessions nothing is selected. The stale case may keep its unmatched id.
            QVERIFY(!state->selectedSessionID() || selected == -2);
            return;
        }
        // The target is selected and its mark cleared. This includes "one session: itself", where
        // the id did not change.
        QCOMPARE(state->selectedSessionID(), std::optional<QUuid>(sessions[expected]->id()));
        QVERIFY(!sessions[expected]->needsAttention());
    }

    void selectAt_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("expected");
        QTest::newRow("Agent 1: the first") << 0 << 0;
        QTest::newRow("Agent 3: the third") << 2 << 2;
        // An index past the last session is ignored, so the selection stays on s[1].
        QTest::newRow("Agent 7 of three: nothing") << 6 << 1;
    }

    void selectAt()
    {
        QFETCH(int, index);
        QFETCH(int, expected);
        auto state = makeTestState(m_defaults.get());
        QList<AgentSessionPtr> s;
        for (int i = 0; i < 3; ++i)
            s << state->createSession(AgentKind::claude, std::nullopt, TestSupport::makeTempDir(QStringLiteral("s")),
                                      std::nullopt, ChatStyle::terminal);
        state->setSelectedSessionID(s[1]->id());
        SessionCommands::selectSessionAt(*state, index);
        QCOMPARE(state->selectedSessionID(), std::optional<QUuid>(s[expected]->id()));
    }

    void enabledRules_data()
    {
        QTest::addColumn<int>("style"); // 0 none, 1 terminal, 2 chat
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<bool>("panels");
        // Stop follows the busy status in both styles. The panel toggles apply only to terminal
        // sessions.
        QTest::newRow("no session") << 0 << int(AgentStatus::idle) << false << false;
        QTest::newRow("busy terminal") << 1 << int(AgentStatus::busy) << true << true;
        QTest::newRow("idle terminal") << 1 << int(AgentStatus::idle) << false << true;
        QTest::newRow("idle chat") << 2 << int(AgentStatus::idle) << false << false;
        QTest::newRow("busy chat") << 2 << int(AgentStatus::busy) << true << false;
    }

    void enabledRules()
    {
        QFETCH(int, style);
        QFETCH(int, status);
        QFETCH(bool, stop);
        QFETCH(bool, panels);
        FakeRuntimeHooks hooks;
        auto state = makeTestState(m_defaults.get());
        if (style) {
            auto s = state->createSession(AgentKind::claude, std::nullopt, TestSupport::makeTempDir(QStringLiteral("s")),
                                          std::nullopt, style == 1 ? ChatStyle::terminal : ChatStyle::acp);
            // A terminal session's status is set on the session itself. A chat session's status is
            // set through the runtime the fake hooks created for it.
            if (style == 1)
                s->setTerminalStatus(AgentStatus(status));
            else
                hooks.last()->setStatus(AgentStatus(status));
            // A chat session keeps its flag but still may not toggle it.
            s->setShowLocalhostPanel(true);
        }
        QCOMPARE(SessionCommands::canStopCurrentThread(*state), stop);
        QCOMPARE(SessionCommands::canTogglePanels(*state), panels);
        // A stale selection is no selection.
        state->setSelectedSessionID(QUuid::createUuid());
        QVERIFY(!SessionCommands::canStopCurrentThread(*state));
        QVERIFY(!SessionCommands::canTogglePanels(*state));
    }

    void versionLabel_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("label");
        // Without a parsed version, the label reads "not found".
        QTest::newRow("none") << QString() << QStringLiteral("Claude Code: not found");
        QTest::newRow("known") << QStringLiteral("1.2.3") << QStringLiteral("Claude Code 1.2.3");
        QTest::newRow("two digits") << QStringLiteral("2.10.0") << QStringLiteral("Claude Code 2.10.0");
    }

    void versionLabel()
    {
        QFETCH(QString, version);
        QFETCH(QString, label);
        std::optional<ClaudeVersion> v;
        if (!version.isEmpty())
            v = ClaudeVersion::parse(version);
        QCOMPARE(SessionCommands::versionLabel(v), label);
    }

    // Every command on an empty state must leave it empty and unselected. With nothing closed,
    // there is nothing to reopen.
    void commandsWithoutSessionsDoNothing()
    {
        auto state = makeTestState(m_defaults.get());
        SessionCommands::selectAdjacentSession(*state, 1);
        SessionCommands::selectSessionAt(*state, 0);
        SessionCommands::closeSelected(*state);
        SessionCommands::newInSameFolder(*state);
        SessionCommands::toggleBrowserPanel(*state);
        (void)state->clearSelectedSession();
        QVERIFY(state->sessions().isEmpty());
        QVERIFY(!state->selectedSessionID());
        QVERIFY(!SessionCommands::canReopenClosed(*state));
    }

    // MARK: the menus

    void menuTitlesAndShortcuts()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QMenuBar* bar = app.window()->menuBar();
        QStringList tops;
        for (QAction* a : bar->actions())
            tops << a->text();
        // Exactly three top-level menus, in this order.
        QCOMPARE(tops, (QStringList{"corvanta", "File", "Settings"}));

        QCOMPARE(titlesOf(app.menus()->appMenu()),
                 (QStringList{"Check for Updates…", "---", "Claude Code: not found", "Check for Claude Code Updates…",
                              "Automatically Check Claude Code on Launch", "---", "Notify When Claude Needs Attention",
                              "---", "Quit corvanta"}));
        // shortcutsOf skips separators, so its last entry is Quit's key.
        QCOMPARE(shortcutsOf(app.menus()->appMenu()).last(), QStringLiteral("Ctrl+Q"));
        // "Close Agent" appears twice, once for Ctrl+W and once for Ctrl+Shift+W. The key list has
        // no separators, so its 12 keys match the 14 titles with their two "---".
        QStringList file{"New Agent", "New Agent in Same Folder", "Reopen Closed Chat", "Restore Sessions from Backup…",
                         "Close Agent", "Close Agent", "Clear Conversation", "Stop Current Thread", "---",
                         "Next Agent", "Previous Agent", "Next Agent (Down)", "Previous Agent (Up)", "---"};
        QStringList fileKeys{"Ctrl+N", "Ctrl+Shift+N", "Ctrl+Shift+T", "", "Ctrl+W", "Ctrl+Shift+W", "Ctrl+L", "Ctrl+.",
                             "Ctrl+Shift+]", "Ctrl+Shift+[", "Ctrl+Down", "Ctrl+Up"};
        // Nine numbered items follow the last separator, Agent n on Ctrl+n.
        for (int n = 1; n <= 9; ++n) {
            file << QStringLiteral("Agent %1").arg(n);
            fileKeys << QStringLiteral("Ctrl+%1").arg(n);
        }
        QCOMPARE(titlesOf(app.menus()->fileMenu()), file);
        QCOMPARE(shortcutsOf(app.menus()->fileMenu()), fileKeys);

        QCOMPARE(titlesOf(app.menus()->settingsMenu()),
                 (QStringList{"Appearance", "Accent", "Terminal Font", "Let Claude control an in-app browser",
                              "Show Menu Bar Status Icon", "---", "Auto-dispatch Codex tasks", "Dispatch to Codex",
                              "Open Codex Log", "---", "MCP Servers…", "Remote…", "Email…", "Control…",
                              "Toggle Localhost Preview", "Toggle Claude Browser"}));
        // 16 titles minus two separators leave 14 keys. The three pickers and most window items
        // have none.
        QCOMPARE(shortcutsOf(app.menus()->settingsMenu()),
                 (QStringList{"", "", "", "", "", "", "Meta+Ctrl+D", "", "Ctrl+Shift+M", "", "", "", "Ctrl+Shift+B",
                              "Ctrl+Alt+B"}));
        // These items stay enabled even with no session.
        for (const char* name : {"mcpServers", "remote", "email", "control", "dispatchCodex", "openCodexLog"})
            QVERIFY(act(app, name)->isEnabled());

        // The pickers are filled on the Settings menu's first show.
        QVERIFY(!app.menus()->settingsContentBuilt());
        // Builds the pickers without showing the menu. The first three Settings actions are then
        // the submenus.
        app.menus()->ensureSettingsContent();
        const QList<QAction*> settings = app.menus()->settingsMenu()->actions();
        QCOMPARE(titlesOf(settings[0]->menu()), (QStringList{"Light", "Dark", "System"}));
        QCOMPARE(titlesOf(settings[1]->menu()),
                 (QStringList{"Butter", "Coral", "Rose", "Plum", "Indigo", "Sky", "Teal", "Moss"}));
        QCOMPARE(titlesOf(settings[2]->menu()), (QStringList{"SF Mono", "Geist Mono"}));

        // The version label follows the updater.
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
        // The label changes only after the version run reports the fake's version, hence the wait.
        // It stays disabled because it only displays text.
        QTRY_COMPARE(act(app, "claudeVersion")->text(), QStringLiteral("Claude Code 1.2.3"));
        QVERIFY(!act(app, "claudeVersion")->isEnabled());
    }

    void sessionItemsFollowTheState()
    {
        FakeRuntimeHooks* hooks = nullptr;
        CorvantaApp app(ShellAppOptions::quiet());
        FakeRuntimeHooks fake; // after the application put in its own
        hooks = &fake;
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        // A launch with nothing recently closed.
        QVERIFY(!act(app, "reopenClosed")->isEnabled());
        QVERIFY(!act(app, "stopThread")->isEnabled());
        QVERIFY(!act(app, "toggleLocalhost")->isEnabled());

        auto terminal = addSessions(app, 1).first();
        // A busy terminal enables Stop and both panel toggles.
        terminal->setTerminalStatus(AgentStatus::busy);
        QVERIFY(act(app, "stopThread")->isEnabled());
        QVERIFY(act(app, "toggleLocalhost")->isEnabled());
        QVERIFY(act(app, "toggleBrowser")->isEnabled());
        act(app, "stopThread")->trigger(); // nothing to cancel in a terminal
        QCOMPARE(terminal->terminalStatus(), AgentStatus::busy);
        // The panel toggles set the selected terminal session's flags.
        act(app, "toggleLocalhost")->trigger();
        QVERIFY(terminal->showLocalhostPanel());
        act(app, "toggleBrowser")->trigger();
        QVERIFY(terminal->showBrowserPanel());
        terminal->setTerminalStatus(AgentStatus::idle);
        // Back at idle, Stop is disabled again.
        QVERIFY(!act(app, "stopThread")->isEnabled());

        auto chat = addSessions(app, 1, ChatStyle::acp).first();
        // Adding a session selects it, so the menu now follows the chat. hooks->last() is that
        // chat's runtime.
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(chat->id()));
        QVERIFY(hooks->last());
        QVERIFY(!act(app, "stopThread")->isEnabled());
        QVERIFY(!act(app, "toggleLocalhost")->isEnabled());
        QVERIFY(!act(app, "toggleBrowser")->isEnabled());
        // Busy enables Stop for the chat too, but the panel toggles stay disabled.
        hooks->last()->setStatus(AgentStatus::busy);
        QVERIFY(act(app, "stopThread")->isEnabled());
        QVERIFY(!act(app, "toggleLocalhost")->isEnabled());

        // Closing asks nothing and makes reopening possible.
        act(app, "closeAgent")->trigger();
        // Close Agent closes the selected chat without a dialog.
        QCOMPARE(app.appState()->sessions().size(), 1);
        QVERIFY(act(app, "reopenClosed")->isEnabled());
        QVERIFY(!app.mainView()->findChild<QMessageBox*>());
        act(app, "reopenClosed")->trigger();
        QCOMPARE(app.appState()->sessions().size(), 2);
        // Only one session was closed, so after reopening it there is nothing left to reopen.
        QVERIFY(!act(app, "reopenClosed")->isEnabled());

        // Restore from Backup only raises the picker flag, which is lowered again here.
        act(app, "restoreBackup")->trigger();
        QVERIFY(app.appState()->showingBackupPicker());
        app.appState()->setShowingBackupPicker(false);
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void closeKeepsTheWorktree()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        const QString repo = makeRepo(QStringLiteral("wt"));
        const auto result = app.appState()->createWorktreeSession(repo);
        // The worktree is created asynchronously. The session is read once the result has
        // finished.
        QVERIFY(QTest::qWaitFor([&] { return result.isFinished(); }, EventWaits::minimumMs));
        const AgentSessionPtr s = app.appState()->selectedSession();
        QVERIFY(s && s->worktree());
        const QString path = s->worktree()->path;
        // closeAgentShift (Ctrl+Shift+W) closes the session but leaves the worktree folder on
        // disk, and reports no removal error.
        act(app, "closeAgentShift")->trigger();
        QVERIFY(app.appState()->sessions().isEmpty());
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(!app.appState()->worktreeRemovalError());
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void newAgentCommands()
    {
        CorvantaApp::Options o = ShellAppOptions::quiet();
        std::optional<QString> answer;
        int asked = 0;
        // Counts calls and answers with the current value of answer. nullopt stands for a
        // cancelled picker.
        o.picker = [&](QWidget*) {
            ++asked;
            return answer;
        };
        CorvantaApp app(o);
        app.showMainWindow();
        // Cancelled: nothing.
        act(app, "newAgent")->trigger();
        QCOMPARE(asked, 1);
        QVERIFY(app.appState()->sessions().isEmpty());
        // A folder: a session there.
        const QString repo = makeRepo(QStringLiteral("same"));
        answer = repo;
        act(app, "newAgent")->trigger();
        QCOMPARE(app.appState()->sessions().size(), 1);
        // The same git folder again: the worktree offer, no session.
        act(app, "newAgent")->trigger();
        QCOMPARE(app.appState()->sessions().size(), 1);
        // Picking the same git folder sets a pending worktree base instead of creating a session.
        // The base is cleared so the next step starts clean.
        QCOMPARE(app.appState()->pendingWorktreeBase(), std::optional<QString>(repo));
        app.appState()->setPendingWorktreeBase(std::nullopt);
        // In the same folder: at once, no offer.
        act(app, "newAgentSameFolder")->trigger();
        QCOMPARE(app.appState()->sessions().size(), 2);
        QCOMPARE(app.appState()->sessions()[1]->workingDirectory(), app.appState()->sessions()[0]->workingDirectory());
        QVERIFY(!app.appState()->pendingWorktreeBase());
        // Three asks: the cancel, the folder and the repeat. New Agent in Same Folder never opens
        // the picker.
        QCOMPARE(asked, 3);
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void agentNumbersAndSteps()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        auto s = addSessions(app, 3);
        // Traced over s0..s2: agent1 selects s0, and agent7 matches none so s0 stays. Previous
        // wraps to s2 and next (Down) wraps to s0. Previous (Up) goes to s2, then two nexts go to
        // s0 and s1.
        act(app, "agent1")->trigger();
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(s[0]->id()));
        act(app, "agent7")->trigger();
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(s[0]->id()));
        act(app, "previousAgent")->trigger();
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(s[2]->id()));
        act(app, "nextAgentDown")->trigger();
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(s[0]->id()));
        act(app, "previousAgentUp")->trigger();
        act(app, "nextAgent")->trigger();
        act(app, "nextAgent")->trigger();
        QCOMPARE(app.appState()->selectedSessionID(), std::optional<QUuid>(s[1]->id()));
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void claudeItemsAndToggles()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
        QTRY_VERIFY(act(app, "checkClaudeUpdates")->isEnabled());
        act(app, "checkClaudeUpdates")->trigger();
        // While the check runs, the item is disabled. It comes back once the check ends, up to 20
        // seconds later.
        QVERIFY(app.claude()->isBusy());
        QVERIFY(!act(app, "checkClaudeUpdates")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!app.claude()->isBusy(), 20000);
        QVERIFY(act(app, "checkClaudeUpdates")->isEnabled());
        // Clears the alert the check left behind.
        app.claude()->setAlert(std::nullopt);

        // The toggles store Booleans.
        QAction* autoCheck = act(app, "autoCheckClaude");
        // On by default. Each trigger stores a plain Boolean under claudeAutoCheckUpdates.
        QVERIFY(autoCheck->isChecked());
        autoCheck->trigger();
        QCOMPARE(UserDefaults::standard().object(QStringLiteral("claudeAutoCheckUpdates")), QVariant(false));
        autoCheck->trigger();
        QCOMPARE(UserDefaults::standard().object(QStringLiteral("claudeAutoCheckUpdates")), QVariant(true));

        // Each switch of the attention toggle is applied once: the agent's
        // settings lose and regain the hook.
        const QString settings = QDir::homePath() + QStringLiteral("/.claude/settings.json");
        // The hook is written asynchronously at launch, hence QTRY. Each trigger after that
        // changes the file at once.
        QTRY_VERIFY(TestSupport::readFile(settings).contains("CORVANTA_SESSION_ID"));
        QAction* notify = act(app, "notifyAttention");
        QVERIFY(notify->isChecked());
        notify->trigger();
        QCOMPARE(UserDefaults::standard().object(QStringLiteral("attentionNotificationsEnabled")), QVariant(false));
        QVERIFY(!TestSupport::readFile(settings).contains("CORVANTA_SESSION_ID"));
        notify->trigger();
        QCOMPARE(UserDefaults::standard().object(QStringLiteral("attentionNotificationsEnabled")), QVariant(true));
        QVERIFY(TestSupport::readFile(settings).contains("CORVANTA_SESSION_ID"));
    }

    // MARK: the update check

    void updateCheckStaysDisabled()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
        // With the source-tree updater no check is possible, so the item stays disabled.
        QVERIFY(!act(app, "checkForUpdates")->isEnabled());
        QVERIFY(!app.updater()->canCheckForUpdates());
        QVERIFY(qobject_cast<SourceTreeUpdater*>(app.updater()->updater()));
    }

    void updaterFollowsItsUpdaterOnTheMainThread()
    {
        auto* fake = new FakeUpdater(true);
        // The controller owns the fake through the unique_ptr. The raw pointer stays valid as long
        // as the controller does.
        UpdaterController controller{std::unique_ptr<SoftwareUpdater>(fake)};
        // Right after creation: false, even though the updater says true.
        QVERIFY(!controller.canCheckForUpdates());
        // The true value arrives once the event loop has run.
        QTRY_VERIFY(controller.canCheckForUpdates());

        QList<Qt::HANDLE> threads;
        // The context object lives on the main thread, so the lambda records the thread each
        // change signal is delivered on.
        connect(&controller, &UpdaterController::canCheckForUpdatesChanged, this,
                [&] { threads << QThread::currentThreadId(); });
        // Three reports from another thread: false, true, false.
        std::unique_ptr<QThread> worker(QThread::create([fake] {
            fake->report(false);
            fake->report(true);
            fake->report(false);
        }));
        worker->start();
        worker->wait();
        // All three changes arrive, each on the main thread, and the last value, false, holds.
        QTRY_COMPARE(threads.size(), 3);
        QVERIFY(!controller.canCheckForUpdates());
        for (Qt::HANDLE t : threads)
            QCOMPARE(t, QThread::currentThreadId());
        controller.checkForUpdates(); // disabled: nothing
        // The disabled controller did not forward the request.
        QCOMPARE(fake->checks, 0);
    }

    // MARK: the Settings menu

    void appearancePickers()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        app.menus()->ensureSettingsContent();
        act(app, "appearance.light")->trigger();
        QCOMPARE(UserDefaults::standard().string(QStringLiteral("appearanceMode")), std::optional<QString>("light"));
        // The centre pixel (6, 6) of the sky accent's 12×12 swatch icon, sampled once per mode.
        const QColor lightSwatch = act(app, "accent.sky")->icon().pixmap(12, 12).toImage().pixelColor(6, 6);
        act(app, "appearance.dark")->trigger();
        QCOMPARE(UserDefaults::standard().string(QStringLiteral("appearanceMode")), std::optional<QString>("dark"));
        const QColor darkSwatch = act(app, "accent.sky")->icon().pixmap(12, 12).toImage().pixelColor(6, 6);
        QVERIFY2(lightSwatch != darkSwatch, qPrintable(lightSwatch.name() + u' ' + darkSwatch.name()));
        // Each channel may differ by up to 3. The second argument of color selects the dark
        // variant, as the two checks below show.
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3
                && std::abs(a.blue() - b.blue()) <= 3;
        };
        QVERIFY(near(darkSwatch, color(AccentPalette::sky, true)));
        QVERIFY(near(lightSwatch, color(AccentPalette::sky, false)));
        // The check marks follow every value, also one set elsewhere.
        for (AppearanceMode mode : {AppearanceMode::system, AppearanceMode::light, AppearanceMode::dark}) {
            // The mode is set outside the menu, yet exactly one check mark follows it.
            AppearanceManager::shared().setMode(mode);
            for (AppearanceMode other : {AppearanceMode::system, AppearanceMode::light, AppearanceMode::dark})
                QCOMPARE(act(app, qPrintable(QStringLiteral("appearance.") + rawValue(other)))->isChecked(),
                         other == mode);
        }
        for (AccentPalette accent : allAccentPalettes()) {
            // Each accent trigger sets the accent and moves the single check mark.
            act(app, qPrintable(QStringLiteral("accent.") + rawValue(accent)))->trigger();
            QCOMPARE(AppearanceManager::shared().accent(), accent);
            for (AccentPalette other : allAccentPalettes())
                QCOMPARE(act(app, qPrintable(QStringLiteral("accent.") + rawValue(other)))->isChecked(), other == accent);
        }
        // The font items are exclusive: choosing geistMono unchecks sfMono.
        act(app, "terminalFont.geistMono")->trigger();
        QCOMPARE(AppearanceManager::shared().terminalFont(), TerminalFont::geistMono);
        QVERIFY(!act(app, "terminalFont.sfMono")->isChecked());
        // The check follows a value set elsewhere, and triggering the item turns it back on.
        AppearanceManager::shared().setShowMenuBarIcon(false);
        QVERIFY(!act(app, "showMenuBarIcon")->isChecked());
        act(app, "showMenuBarIcon")->trigger();
        QVERIFY(AppearanceManager::shared().showMenuBarIcon());
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void browserToggleStartsTheServer()
    {
        // Browser control starts off, so the server is not listening at launch and reports port 0.
        AppearanceManager::shared().setAllowBrowserControl(false);
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        // The start-up tasks (the browser server's among them) run first.
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
        BrowserMCPServer& server = BrowserMCPServer::shared();
        QCOMPARE(server.port(), quint16(0));
        // Listening on 8899, unless another program (a suite beside this one)
        // holds that port: then the server advertises no port at all.
        auto startedOrPortTaken = [&] {
            // Passes if the server listens on the default port. It also passes if the port is held
            // elsewhere, in which case the server reports 0 and a probe cannot bind the port.
            if (server.port() == BrowserMCPServer::defaultPort) return true;
            QTcpServer probe;
            return server.port() == 0 && !probe.listen(QHostAddress::LocalHost, BrowserMCPServer::defaultPort);
        };
        QAction* toggle = act(app, "allowBrowserControl");
        QVERIFY(!toggle->isChecked());
        toggle->trigger();
        QVERIFY(AppearanceManager::shared().allowBrowserControl());
        QTRY_VERIFY(startedOrPortTaken());
        // Off stops nothing; on again changes nothing.
        const quint16 port = server.port();
        toggle->trigger();
        QVERIFY(!AppearanceManager::shared().allowBrowserControl());
        QCOMPARE(server.port(), port);
        toggle->trigger();
        QVERIFY(AppearanceManager::shared().allowBrowserControl());
        QCOMPARE(server.port(), port);
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void codexItems()
    {
        const QString codexLog = QDir::homePath() + QStringLiteral("/fake-codex.log");
        CodexDispatcher dispatcher(ShellAppOptions::fakeCodex(codexLog));
        CodexDispatcher::setShared(&dispatcher);
        QFile::remove(dispatcher.todoPath());
        UrlCatcher catcher;
        // Every file URL the application asks the desktop to open lands in catcher instead.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");

        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        // Before any run the log item opens nothing.
        act(app, "openCodexLog")->trigger();
        // With no run yet, there is no log to open.
        QVERIFY(catcher.opened.isEmpty());

        // On without a todo file: stored, nothing watched.
        act(app, "codexAutoDispatch")->trigger();
        QVERIFY(AppearanceManager::shared().codexAutoDispatch());
        QVERIFY(!dispatcher.isWatching());
        QDir().mkpath(QFileInfo(dispatcher.todoPath()).absolutePath());
        TestSupport::writeFile(dispatcher.todoPath(), "- [x] done\n");
        act(app, "codexAutoDispatch")->trigger();
        QVERIFY(!AppearanceManager::shared().codexAutoDispatch());
        QVERIFY(!dispatcher.isWatching());
        act(app, "codexAutoDispatch")->trigger();
        QVERIFY(dispatcher.isWatching());
        act(app, "codexAutoDispatch")->trigger();
        QVERIFY(!dispatcher.isWatching());

        // Every task checked: nothing runs.
        act(app, "dispatchCodex")->trigger();
        // Gives a dispatch time to start; none does, and no log appears, because every task is
        // checked.
        QTest::qWait(200);
        QVERIFY(!dispatcher.isRunning());
        QVERIFY(!QFileInfo::exists(codexLog));
        // An unchecked task: the fake codex runs once.
        TestSupport::writeFile(dispatcher.todoPath(), "- [x] done\n- [ ] next\n");
        act(app, "dispatchCodex")->trigger();
        // One unchecked task gives one run of the fake codex.
        QTRY_VERIFY_WITH_TIMEOUT(TestSupport::readFile(codexLog).count("run\n") == 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!dispatcher.isRunning(), 20000);
        QVERIFY(dispatcher.lastLogPath());
        act(app, "openCodexLog")->trigger();
        // Opens exactly the last run's log file.
        QCOMPARE(catcher.opened, (QList<QUrl>{QUrl::fromLocalFile(*dispatcher.lastLogPath())}));

        // The URL handler and the shared dispatcher are both cleared before the local objects they
        // point to are destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
        CodexDispatcher::setShared(nullptr);
    }

    // Pictures of the open Settings menu with its Accent picker, for a person to look at.
    void settingsMenuPictures()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light}) {
            AppearanceManager::shared().setMode(mode);
            ShellTheme::installApplicationPalette();
            QMenu* settings = app.menus()->settingsMenu();
            settings->popup(app.window()->mapToGlobal(QPoint(120, 30)));
            QVERIFY(QTest::qWaitForWindowExposed(settings));
            // Popping the menu up built its content.
            QVERIFY(app.menus()->settingsContentBuilt());
            QMenu* accent = app.menus()->action(QStringLiteral("accent"))->menu();
            // The Accent submenu opens to the right of the Settings menu, so both appear side by
            // side in the picture.
            accent->popup(settings->mapToGlobal(QPoint(settings->width(), 0)));
            QVERIFY(QTest::qWaitForWindowExposed(accent));
            QTest::qWait(50);
            // The canvas is as wide as both menus and as tall as the taller one, transparent where
            // neither reaches.
            QImage picture(settings->width() + accent->width(), std::max(settings->height(), accent->height()),
                           QImage::Format_ARGB32);
            picture.fill(Qt::transparent);
            QPainter p(&picture);
            p.drawPixmap(0, 0, settings->grab());
            p.drawPixmap(settings->width(), 0, accent->grab());
            p.end();
            QVERIFY(picture.save(artifactsDir() + QStringLiteral("/settings-menu-") + rawValue(mode)
                                 + QStringLiteral(".png")));
            // Both menus are hidden so the next mode opens them afresh.
            accent->hide();
            settings->hide();
        }
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    // MARK: the settings windows

    void settingsWindows()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));

        act(app, "remote")->trigger();
        QWidget* remote = app.settingsWindows()->window(AuxiliaryWindows::Slot::remote);
        QVERIFY(remote && remote->isVisible());
        QCOMPARE(remote->windowTitle(), QStringLiteral("Remote Access"));
        QVERIFY(remote->findChild<RemoteSettingsView*>());
        QCOMPARE(remote->findChild<RemoteSettingsView*>()->remote(), app.remote());
        QVERIFY(QTest::qWaitForWindowExposed(remote));
        app.window()->activateWindow();
        QTRY_VERIFY(app.window()->isActiveWindow());
        // Triggering again reuses and activates the same window; no second top-level widget is
        // created.
        act(app, "remote")->trigger();
        QCOMPARE(app.settingsWindows()->window(AuxiliaryWindows::Slot::remote), remote);
        QTRY_VERIFY(remote->isActiveWindow());
        QCOMPARE(QApplication::topLevelWidgets().count(remote), 1);

        act(app, "email")->trigger();
        QWidget* email = app.settingsWindows()->window(AuxiliaryWindows::Slot::email);
        QVERIFY(QTest::qWaitForWindowExposed(email));
        auto* emailPane = email->findChild<EmailSettingsView*>();
        QVERIFY(emailPane);
        // What the user typed is still there after the window was closed.
        emailPane->addressField()->setText(QStringLiteral("me@gmail.com"));
        emailPane->passwordField()->setText(QStringLiteral("half typed"));
        // The move and close set up the check that reopening restores both the position and the
        // typed fields.
        email->move(email->pos() + QPoint(37, 21));
        QTRY_VERIFY(email->pos() != QPoint());
        const QPoint left = email->pos();
        // Closing only hides the window; WA_DeleteOnClose is off, as checked below, so the pane
        // keeps its state.
        email->close();
        QVERIFY(!email->isVisible());
        QTest::qWait(50);
        act(app, "email")->trigger();
        QCOMPARE(app.settingsWindows()->window(AuxiliaryWindows::Slot::email), email);
        QVERIFY(email->isVisible());
        QTRY_COMPARE(email->pos(), left);
        QCOMPARE(email->findChild<EmailSettingsView*>(), emailPane);
        QCOMPARE(emailPane->addressField()->text(), QStringLiteral("me@gmail.com"));
        QCOMPARE(emailPane->appPassword(), QStringLiteral("half typed"));
        // The typed address has already reached the settings store.
        QCOMPARE(UserDefaults::standard().string(QStringLiteral("emailAddress")),
                 std::optional<QString>(QStringLiteral("me@gmail.com")));

        act(app, "control")->trigger();
        QWidget* control = app.settingsWindows()->window(AuxiliaryWindows::Slot::control);
        auto* pane = control->findChild<ControlSettingsView*>();
        QVERIFY(pane);
        // The test's X server answers both checks, unless this is a Wayland
        // session; nothing counts before the user grants it.
        const bool x11 = !X11ScreenInput::isWaylandSession(QProcessEnvironment::systemEnvironment());
        QCOMPARE(pane->screenGranted(), false);
        QCOMPARE(pane->accessibilityGranted(), false);
        QCOMPARE(pane->summary(), x11 ? QStringLiteral("Needs Accessibility + Screen Recording")
                                      : QStringLiteral("Control my computer needs an X11 session."));
        // The grants are stored in the defaults, and recheckPermissions reads them anew.
        ControlGrants::setScreenRecording(UserDefaults::standard(), true);
        ControlGrants::setAccessibility(UserDefaults::standard(), true);
        pane->recheckPermissions();
        QCOMPARE(pane->screenGranted(), x11);
        QCOMPARE(pane->accessibilityGranted(), x11);
        QCOMPARE(pane->summary(), x11 ? QStringLiteral("Both granted")
                                      : QStringLiteral("Control my computer needs an X11 session."));
        act(app, "mcpServers")->trigger();
        QWidget* mcp = app.settingsWindows()->window(AuxiliaryWindows::Slot::mcp);
        QVERIFY(mcp->findChild<MCPSettingsView*>());

        // Each row gives the expected title, the initial size, and whether the window refuses to
        // shrink below 480 by 320.
        const struct {
            QWidget* window;
            QString title;
            QSize size;
            bool minimum;
        } expected[] = {{mcp, "MCP Servers", {720, 460}, false},
                        {remote, "Remote Access", {520, 640}, true},
                        {email, "Email", {520, 560}, true},
                        {control, "Control", {520, 520}, true}};
        for (const auto& e : expected) {
            QCOMPARE(e.window->windowTitle(), e.title);
            QVERIFY(e.window->isWindow());
            const Qt::WindowFlags f = e.window->windowFlags();
            // Each window has no minimize button, has a close button and a title, and is not
            // deleted on close.
            QVERIFY(!(f & Qt::WindowMinimizeButtonHint));
            QVERIFY(f & Qt::WindowCloseButtonHint);
            QVERIFY(f & Qt::WindowTitleHint);
            QVERIFY(!e.window->testAttribute(Qt::WA_DeleteOnClose));
            // The email window's size is not compared.
            if (e.window != email)
                QCOMPARE(e.window->size(), e.size);
            // Can it shrink below 480 by 320?
            e.window->resize(400, 280);
            QTest::qWait(50);
            // A window with a minimum keeps at least one side at its floor. Only the MCP window
            // goes below both.
            QCOMPARE(e.window->width() < 480 && e.window->height() < 320, !e.minimum);
        }
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    // MARK: the terminal's keys

    void terminalLeavesMenuKeysToTheMenus()
    {
        CorvantaApp app(ShellAppOptions::quiet());
        app.showMainWindow();
        QList<QKeyCombination> menuKeys;
        // Collects the first key combination of every shortcut in all three menus.
        for (QMenu* m : {app.menus()->appMenu(), app.menus()->fileMenu(), app.menus()->settingsMenu()})
            for (QAction* a : m->actions())
                if (!a->shortcut().isEmpty())
                    menuKeys << a->shortcut()[0];
        QVERIFY(menuKeys.size() >= 25);
        // The terminal's list of keys to leave alone must equal the menus' list.
        QCOMPARE(TerminalEmulatorView::applicationShortcuts(), app.menus()->terminalShortcuts());

        TerminalEmulatorView view;
        // A ShortcutOverride event that the widget accepts keeps the key for the widget. If
        // ignored, the key goes on to the menu shortcut.
        const auto claimedByTerminal = [&view](QKeyCombination k) {
            QKeyEvent e(QEvent::ShortcutOverride, k.key(), k.keyboardModifiers());
            e.ignore();
            QApplication::sendEvent(&view, &e);
            return e.isAccepted();
        };
        // Only these three menu keys go to the program: Ctrl+W, Ctrl+L and Ctrl+N.
        const QList<QKeyCombination> kept = {Qt::CTRL | Qt::Key_W, Qt::CTRL | Qt::Key_L, Qt::CTRL | Qt::Key_N};
        for (QKeyCombination k : std::as_const(menuKeys))
            QVERIFY2(claimedByTerminal(k) == kept.contains(k), qPrintable(QKeySequence(k).toString()));
        // Keys that are not menu shortcuts stay with the terminal.
        for (QKeyCombination k : {Qt::CTRL | Qt::Key_C, Qt::CTRL | Qt::Key_BracketLeft, Qt::CTRL | Qt::Key_BracketRight,
                                  Qt::CTRL | Qt::Key_A, Qt::CTRL | Qt::Key_T, Qt::CTRL | Qt::Key_Z,
                                  Qt::CTRL | Qt::Key_Backslash, Qt::ALT | Qt::Key_B})
            QVERIFY2(claimedByTerminal(k), qPrintable(QKeySequence(k).toString()));
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }
};

QTEST_MAIN(TestMenus)
#include "tst_menus.moc"
