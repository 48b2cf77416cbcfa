/*
 * Builds the application, File and Settings menus on a menu bar and keeps their enabled state,
 * labels and check marks in step with AppState, the Claude updater, the app updater and stored
 * preferences. Every action gets an object name, and later code finds it again by that name
 * through action(), so those names and the lookups must match. The appearance, accent and font
 * pickers are filled only when the Settings menu first shows; until then syncAppearanceChecks and
 * redrawSwatches leave them alone. refreshEnabled runs on every signal that can change what is
 * enabled, including the selected session's status.
 */
#include "shell/AppMenus.h"

#include "agents/ClaudeUpdater.h"
#include "agents/CodexDispatcher.h"
#include "model/AccentPalette.h"
#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "browser/BrowserMCPServer.h"
#include "platform/PortNotices.h"
#include "platform/UserDefaults.h"
#include "shell/SessionCommands.h"
#include "shell/UpdaterController.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QAction>
#include <QActionGroup>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

namespace {

const QString autoCheckKey = QStringLiteral("claudeAutoCheckUpdates");
const QString attentionKey = QStringLiteral("attentionNotificationsEnabled");

// A key that is missing or not stored as a bool reads as on, so both options start enabled.
bool storedFlag(const QString& key)
{
    const QVariant v = UserDefaults::standard().object(key);
    return v.typeId() == QMetaType::Bool ? v.toBool() : true;
}

// An empty combination, which add takes as "no shortcut".
constexpr QKeyCombination noKey{};

} // namespace

AppMenus::AppMenus(AppState* state, ClaudeUpdater* claude, UpdaterController* updater, Hooks hooks, QMenuBar* bar,
                   QObject* parent)
    : QObject(parent), m_state(state), m_claude(claude), m_updater(updater), m_hooks(std::move(hooks)), m_bar(bar)
{
    buildAppMenu();
    buildFileMenu();
    buildSettingsMenu();

    // A change to the session list can replace the selected session, so its status watch is moved
    // before enabled states are worked out again.
    connect(m_state, &AppState::sessionsChanged, this, [this] {
        watchSelectedSession();
        refreshEnabled();
    });
    connect(m_state, &AppState::selectedSessionIDChanged, this, [this] {
        watchSelectedSession();
        refreshEnabled();
    });
    connect(m_state, &AppState::recentlyClosedChanged, this, &AppMenus::refreshEnabled);
    if (m_claude) {
        connect(m_claude, &ClaudeUpdater::currentVersionChanged, this, &AppMenus::refreshEnabled);
        connect(m_claude, &ClaudeUpdater::isBusyChanged, this, &AppMenus::refreshEnabled);
    }
    if (m_updater)
        connect(m_updater, &UpdaterController::canCheckForUpdatesChanged, this, &AppMenus::refreshEnabled);
    // A preference written elsewhere updates the check mark. setChecked does not emit triggered,
    // so this never writes the value back.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == autoCheckKey)
            action(QStringLiteral("autoCheckClaude"))->setChecked(storedFlag(autoCheckKey));
        else if (key == attentionKey)
            action(QStringLiteral("notifyAttention"))->setChecked(storedFlag(attentionKey));
    });
    // Sets the first state, since no signal has fired yet.
    watchSelectedSession();
    refreshEnabled();
}

// Searches each menu's child actions, submenus included, and returns the first one with that name;
// null when none. Most callers use the result without a null check, so renaming an action means
// changing every lookup of it.
QAction* AppMenus::action(const QString& name) const
{
    for (QMenu* menu : {m_appMenu, m_fileMenu, m_settingsMenu})
        for (QAction* a : menu->findChildren<QAction*>(name))
            return a;
    return nullptr;
}

// The action is parented to the menu. A null run leaves a row that does nothing, as the Claude
// version label uses.
QAction* AppMenus::add(QMenu* menu, const QString& name, const QString& title, QKeyCombination key,
                       std::function<void()> run)
{
    auto* a = new QAction(title, menu);
    a->setObjectName(name);
    if (key != noKey)
        a->setShortcut(QKeySequence(key));
    if (run)
        connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    menu->addAction(a);
    return a;
}

// run is called with the new checked state and, unlike in add, is never tested for null, so it
// must be set.
QAction* AppMenus::addToggle(QMenu* menu, const QString& name, const QString& title, bool checked,
                             std::function<void(bool)> run)
{
    auto* a = new QAction(title, menu);
    a->setObjectName(name);
    a->setCheckable(true);
    a->setChecked(checked);
    // Only a user's choice writes; check marks set from the model do not.
    connect(a, &QAction::triggered, this, [run = std::move(run)](bool on) { run(on); });
    menu->addAction(a);
    return a;
}

void AppMenus::buildAppMenu()
{
    m_appMenu = m_bar->addMenu(QStringLiteral("corvanta"));
    m_appMenu->setObjectName(QStringLiteral("appMenu"));
    add(m_appMenu, QStringLiteral("checkForUpdates"), QStringLiteral("Check for Updates…"), noKey, [this] {
        if (m_updater)
            m_updater->checkForUpdates();
    });
    m_appMenu->addSeparator();
    // A disabled row whose text refreshEnabled fills with the current Claude version.
    QAction* label = add(m_appMenu, QStringLiteral("claudeVersion"), QString(), noKey, nullptr);
    label->setEnabled(false);
    add(m_appMenu, QStringLiteral("checkClaudeUpdates"), QStringLiteral("Check for Claude Code Updates…"), noKey,
        [this] {
            if (m_claude)
                m_claude->check(true);
        });
    addToggle(m_appMenu, QStringLiteral("autoCheckClaude"), QStringLiteral("Automatically Check Claude Code on Launch"),
              storedFlag(autoCheckKey), [](bool on) { UserDefaults::standard().set(autoCheckKey, on); });
    m_appMenu->addSeparator();
    addToggle(m_appMenu, QStringLiteral("notifyAttention"), QStringLiteral("Notify When Claude Needs Attention"),
              storedFlag(attentionKey), [](bool on) { UserDefaults::standard().set(attentionKey, on); });
    m_appMenu->addSeparator();
    QAction* quit = add(m_appMenu, QStringLiteral("quit"), QStringLiteral("Quit corvanta"), Qt::CTRL | Qt::Key_Q, [this] {
        if (m_hooks.quit)
            m_hooks.quit();
    });
    // From any of the application's windows (a settings window, the
    // permission sheet), not only the main window.
    quit->setShortcutContext(Qt::ApplicationShortcut);
}

void AppMenus::buildFileMenu()
{
    m_fileMenu = m_bar->addMenu(QStringLiteral("File"));
    m_fileMenu->setObjectName(QStringLiteral("fileMenu"));
    // The lambdas below capture this reference, so the AppState must outlive the menus.
    AppState& s = *m_state;
    add(m_fileMenu, QStringLiteral("newAgent"), QStringLiteral("New Agent"), Qt::CTRL | Qt::Key_N, [this] {
        if (m_hooks.newAgent)
            m_hooks.newAgent();
    });
    add(m_fileMenu, QStringLiteral("newAgentSameFolder"), QStringLiteral("New Agent in Same Folder"),
        Qt::CTRL | Qt::SHIFT | Qt::Key_N, [&s] { SessionCommands::newInSameFolder(s); });
    add(m_fileMenu, QStringLiteral("reopenClosed"), QStringLiteral("Reopen Closed Chat"),
        Qt::CTRL | Qt::SHIFT | Qt::Key_T, [&s] { s.reopenLastClosed(); });
    add(m_fileMenu, QStringLiteral("restoreBackup"), QStringLiteral("Restore Sessions from Backup…"), noKey,
        [&s] { s.setShowingBackupPicker(true); });
    add(m_fileMenu, QStringLiteral("closeAgent"), QStringLiteral("Close Agent"), Qt::CTRL | Qt::Key_W,
        [&s] { SessionCommands::closeSelected(s); });
    // A second Close Agent row, so Ctrl+Shift+W does the same as Ctrl+W.
    add(m_fileMenu, QStringLiteral("closeAgentShift"), QStringLiteral("Close Agent"), Qt::CTRL | Qt::SHIFT | Qt::Key_W,
        [&s] { SessionCommands::closeSelected(s); });
    add(m_fileMenu, QStringLiteral("clearConversation"), QStringLiteral("Clear Conversation"), Qt::CTRL | Qt::Key_L,
        [&s] { (void)s.clearSelectedSession(); });
    // Set to ApplicationShortcut, so it also works while another of the application's windows has
    // focus.
    add(m_fileMenu, QStringLiteral("stopThread"), QStringLiteral("Stop Current Thread"), Qt::CTRL | Qt::Key_Period,
        [&s] { SessionCommands::stopCurrentThread(s); })
        ->setShortcutContext(Qt::ApplicationShortcut);
    m_fileMenu->addSeparator();
    add(m_fileMenu, QStringLiteral("nextAgent"), QStringLiteral("Next Agent"), Qt::CTRL | Qt::SHIFT | Qt::Key_BracketRight,
        [&s] { SessionCommands::selectAdjacentSession(s, 1); });
    add(m_fileMenu, QStringLiteral("previousAgent"), QStringLiteral("Previous Agent"),
        Qt::CTRL | Qt::SHIFT | Qt::Key_BracketLeft, [&s] { SessionCommands::selectAdjacentSession(s, -1); });
    add(m_fileMenu, QStringLiteral("nextAgentDown"), QStringLiteral("Next Agent (Down)"), Qt::CTRL | Qt::Key_Down,
        [&s] { SessionCommands::selectAdjacentSession(s, 1); });
    add(m_fileMenu, QStringLiteral("previousAgentUp"), QStringLiteral("Previous Agent (Up)"), Qt::CTRL | Qt::Key_Up,
        [&s] { SessionCommands::selectAdjacentSession(s, -1); });
    m_fileMenu->addSeparator();
    // Ctrl+1 to Ctrl+9 pick sessions 0 to 8. Qt's digit keys are consecutive codes, so for n = 3
    // Key_0 + 3 is Key_3, which selects index 2.
    for (int n = 1; n <= 9; ++n)
        add(m_fileMenu, QStringLiteral("agent%1").arg(n), QStringLiteral("Agent %1").arg(n),
            Qt::CTRL | Qt::Key(Qt::Key_0 + n), [&s, n] { SessionCommands::selectSessionAt(s, n - 1); });
}

void AppMenus::buildSettingsMenu()
{
    m_settingsMenu = m_bar->addMenu(QStringLiteral("Settings"));
    m_settingsMenu->setObjectName(QStringLiteral("settingsMenu"));
    AppearanceManager& appearance = AppearanceManager::shared();
    // The pickers' entries wait for the first show.
    m_appearanceMenu = m_settingsMenu->addMenu(QStringLiteral("Appearance"));
    m_appearanceMenu->menuAction()->setObjectName(QStringLiteral("appearance"));
    m_accentMenu = m_settingsMenu->addMenu(QStringLiteral("Accent"));
    m_accentMenu->menuAction()->setObjectName(QStringLiteral("accent"));
    m_fontMenu = m_settingsMenu->addMenu(QStringLiteral("Terminal Font"));
    m_fontMenu->menuAction()->setObjectName(QStringLiteral("terminalFont"));
    addToggle(m_settingsMenu, QStringLiteral("allowBrowserControl"), QStringLiteral("Let Claude control an in-app browser"),
              appearance.allowBrowserControl(), [this](bool on) {
                  // The application starts the browser server when this turns on;
                  // switching off stops nothing: only later sessions go without it.
                  AppearanceManager::shared().setAllowBrowserControl(on);
              });
    addToggle(m_settingsMenu, QStringLiteral("showMenuBarIcon"), QStringLiteral("Show Menu Bar Status Icon"),
              appearance.showMenuBarIcon(), [](bool on) { AppearanceManager::shared().setShowMenuBarIcon(on); });
    m_settingsMenu->addSeparator();
    // Besides storing the choice, turning it on or off starts or stops CodexDispatcher's watching
    // at once.
    addToggle(m_settingsMenu, QStringLiteral("codexAutoDispatch"), QStringLiteral("Auto-dispatch Codex tasks"),
              appearance.codexAutoDispatch(), [](bool on) {
                  AppearanceManager::shared().setCodexAutoDispatch(on);
                  if (on)
                      CodexDispatcher::shared().startWatching();
                  else
                      CodexDispatcher::shared().stopWatching();
              });
    add(m_settingsMenu, QStringLiteral("dispatchCodex"), QStringLiteral("Dispatch to Codex"),
        Qt::CTRL | Qt::META | Qt::Key_D, [] { CodexDispatcher::shared().dispatch(); });
    // Does nothing while the dispatcher has no log path.
    add(m_settingsMenu, QStringLiteral("openCodexLog"), QStringLiteral("Open Codex Log"), noKey, [] {
        if (const auto path = CodexDispatcher::shared().lastLogPath())
            QDesktopServices::openUrl(QUrl::fromLocalFile(*path));
    });
    m_settingsMenu->addSeparator();
    // Wraps a hook that may be empty, so its action does nothing when unset. Each hook is copied
    // when its row is built, so setting m_hooks later does not reach these rows.
    const auto hook = [](const std::function<void()>& f) {
        return [f] {
            if (f)
                f();
        };
    };
    add(m_settingsMenu, QStringLiteral("mcpServers"), QStringLiteral("MCP Servers…"), Qt::CTRL | Qt::SHIFT | Qt::Key_M,
        hook(m_hooks.openMCPSettings));
    add(m_settingsMenu, QStringLiteral("remote"), QStringLiteral("Remote…"), noKey, hook(m_hooks.openRemoteSettings));
    add(m_settingsMenu, QStringLiteral("email"), QStringLiteral("Email…"), noKey, hook(m_hooks.openEmailSettings));
    add(m_settingsMenu, QStringLiteral("control"), QStringLiteral("Control…"), noKey, hook(m_hooks.openControlSettings));
    AppState& s = *m_state;
    add(m_settingsMenu, QStringLiteral("toggleLocalhost"), QStringLiteral("Toggle Localhost Preview"),
        Qt::CTRL | Qt::SHIFT | Qt::Key_B, [&s] { SessionCommands::toggleLocalhostPanel(s); });
    add(m_settingsMenu, QStringLiteral("toggleBrowser"), QStringLiteral("Toggle Claude Browser"),
        Qt::CTRL | Qt::ALT | Qt::Key_B, [&s] { SessionCommands::toggleBrowserPanel(s); });

    // Fills the pickers the first time the Settings menu opens.
    connect(m_settingsMenu, &QMenu::aboutToShow, this, &AppMenus::ensureSettingsContent);
    // Any appearance change can move a check mark, so each one resyncs every mark.
    for (auto signal : {&AppearanceManager::modeChanged, &AppearanceManager::accentChanged,
                        &AppearanceManager::terminalFontChanged, &AppearanceManager::allowBrowserControlChanged,
                        &AppearanceManager::showMenuBarIconChanged, &AppearanceManager::codexAutoDispatchChanged})
        connect(&appearance, signal, this, &AppMenus::syncAppearanceChecks);
    // A change in the port notices can change the browser control row's text and tooltip.
    connect(&PortNotices::shared(), &PortNotices::changed, this, &AppMenus::syncAppearanceChecks);
    // Swatch colours depend on light or dark, so both a mode change and a theme change redraw
    // them.
    connect(&appearance, &AppearanceManager::modeChanged, this, &AppMenus::redrawSwatches);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &AppMenus::redrawSwatches);
}

void AppMenus::ensureSettingsContent()
{
    if (m_settingsBuilt)
        return;
    // The flag is set before building, so the pickers are built at most once.
    m_settingsBuilt = true;
    // Each submenu gets one exclusive QActionGroup, made for its first entry and found again with
    // findChild for the rest, so one entry stays checked. choose ignores the checked value it is
    // passed.
    const auto picker = [this](QMenu* menu, const QString& name, const QString& title, auto choose) {
        auto* group = menu->findChild<QActionGroup*>();
        if (!group) {
            group = new QActionGroup(menu);
            group->setExclusive(true);
        }
        QAction* a = addToggle(menu, name, title, false, [choose](bool) { choose(); });
        group->addAction(a);
        return a;
    };
    for (AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark, AppearanceMode::system}) {
        const QString raw = rawValue(mode);
        // Capitalises the first letter of the raw value: "dark" becomes "Dark".
        const QString title = raw.left(1).toUpper() + raw.mid(1);
        picker(m_appearanceMenu, QStringLiteral("appearance.") + raw, title,
               [mode] { AppearanceManager::shared().setMode(mode); });
    }
    for (AccentPalette accent : allAccentPalettes())
        picker(m_accentMenu, QStringLiteral("accent.") + rawValue(accent), label(accent),
               [accent] { AppearanceManager::shared().setAccent(accent); });
    picker(m_fontMenu, QStringLiteral("terminalFont.sfMono"), QStringLiteral("SF Mono"),
           [] { AppearanceManager::shared().setTerminalFont(TerminalFont::sfMono); });
    picker(m_fontMenu, QStringLiteral("terminalFont.geistMono"), QStringLiteral("Geist Mono"),
           [] { AppearanceManager::shared().setTerminalFont(TerminalFont::geistMono); });
    // Both steps skipped the pickers until now, so marks and icons are set as soon as the pickers
    // exist.
    syncAppearanceChecks();
    redrawSwatches();
}

void AppMenus::syncAppearanceChecks()
{
    const AppearanceManager& a = AppearanceManager::shared();
    QAction* browserControl = action(QStringLiteral("allowBrowserControl"));
    browserControl->setChecked(a.allowBrowserControl());
    // Ticked but without its port, the setting does nothing: the row says so.
    const bool unavailable = a.allowBrowserControl()
        && PortNotices::shared().isFailing(QString::fromLatin1(BrowserMCPServer::portNoticeKey));
    // The label names BrowserMCPServer's default port, and the tooltip shows the notice's failure
    // text.
    browserControl->setText(unavailable ? QStringLiteral("Let Claude control an in-app browser (unavailable: port %1 "
                                                         "could not be used)")
                                              .arg(BrowserMCPServer::defaultPort)
                                        : QStringLiteral("Let Claude control an in-app browser"));
    browserControl->setToolTip(unavailable ? PortNotices::shared().failureText(
                                                 QString::fromLatin1(BrowserMCPServer::portNoticeKey))
                                           : QString());
    action(QStringLiteral("showMenuBarIcon"))->setChecked(a.showMenuBarIcon());
    action(QStringLiteral("codexAutoDispatch"))->setChecked(a.codexAutoDispatch());
    // The three top toggles are updated on every call; the picker entries only once they exist.
    if (!m_settingsBuilt)
        return;
    // An entry is checked when its object name equals its prefix plus the current raw value, so
    // these prefixes must match the names built in ensureSettingsContent.
    for (QAction* x : m_appearanceMenu->actions())
        x->setChecked(x->objectName() == QStringLiteral("appearance.") + rawValue(a.mode()));
    for (QAction* x : m_accentMenu->actions())
        x->setChecked(x->objectName() == QStringLiteral("accent.") + rawValue(a.accent()));
    for (QAction* x : m_fontMenu->actions())
        x->setChecked(x->objectName() == QStringLiteral("terminalFont.") + rawValue(a.terminalFont()));
}

void AppMenus::redrawSwatches()
{
    if (!m_settingsBuilt)
        return;
    const bool dark = AppearanceManager::shared().isDark();
    for (AccentPalette accent : allAccentPalettes())
        if (QAction* x = action(QStringLiteral("accent.") + rawValue(accent)))
            x->setIcon(SymbolIcons::icon(QStringLiteral("circle.fill"), color(accent, dark), 12));
}

void AppMenus::watchSelectedSession()
{
    // Drops the previous session's watch first, so only the selected session's status drives
    // refreshEnabled.
    disconnect(m_selectedStatus);
    if (const AgentSessionPtr s = m_state->selectedSession())
        m_selectedStatus = connect(s.get(), &AgentSession::statusChanged, this, &AppMenus::refreshEnabled);
}

void AppMenus::refreshEnabled()
{
    action(QStringLiteral("checkForUpdates"))->setEnabled(m_updater && m_updater->canCheckForUpdates());
    // The version label is built even without an updater, from an empty version.
    action(QStringLiteral("claudeVersion"))
        ->setText(SessionCommands::versionLabel(m_claude ? m_claude->currentVersion() : std::nullopt));
    action(QStringLiteral("checkClaudeUpdates"))->setEnabled(m_claude && !m_claude->isBusy());
    action(QStringLiteral("reopenClosed"))->setEnabled(SessionCommands::canReopenClosed(*m_state));
    action(QStringLiteral("stopThread"))->setEnabled(SessionCommands::canStopCurrentThread(*m_state));
    // Both panel toggles share one condition.
    const bool panels = SessionCommands::canTogglePanels(*m_state);
    action(QStringLiteral("toggleLocalhost"))->setEnabled(panels);
    action(QStringLiteral("toggleBrowser"))->setEnabled(panels);
}

QList<QKeyCombination> AppMenus::terminalShortcuts() const
{
    // Ctrl+W, Ctrl+L and Ctrl+N are left out of the list; other combinations, Ctrl+Shift+W
    // included, are listed.
    const QList<QKeyCombination> kept = {Qt::CTRL | Qt::Key_W, Qt::CTRL | Qt::Key_L, Qt::CTRL | Qt::Key_N};
    QList<QKeyCombination> out;
    for (QMenu* menu : {m_appMenu, m_fileMenu, m_settingsMenu})
        for (QAction* a : menu->findChildren<QAction*>())
            for (const QKeySequence& seq : a->shortcuts())
                if (seq.count() == 1 && !kept.contains(seq[0]) && !out.contains(seq[0]))
                    out << seq[0];
    return out;
}
