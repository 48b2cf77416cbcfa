#include <QMenuBar>
#include "shell/Application.h"

#include "agents/AgentRuntimes.h"
#include "agents/CodexDispatcher.h"
#include "agents/TerminalSessionView.h"
#include "assistant/mail/EmailSettingsView.h"
#include "assistant/jobs/IvraJobState.h"
#include "assistant/control/MacControlMCPRegistration.h"
#include "browser/BrowserMCPServer.h"
#include "browser/WebEngineSetup.h"
#include "model/AppState.h"
#include "model/BrowserMCPRegistration.h"
#include "model/AppearanceManager.h"
#include "model/GitRunner.h"
#include "model/SecretStores.h"
#include "model/Geist.h"
#include "platform/BackingStorePages.h"
#include "platform/ChildProcessGroups.h"
#include "platform/DesktopPortal.h"
#include "platform/HeapReuse.h"
#include "platform/SessionBus.h"
#include "platform/SingleInstance.h"
#include "platform/QuitTasks.h"
#include "platform/SignalQuit.h"
#include "platform/UserDefaults.h"
#include "browser/MCPSettingsView.h"
#include "agents/MCPServerStore.h"
#include "platform/terminal/TerminalEmulatorView.h"
#include "shell/AppMenus.h"
#include "shell/AuxiliaryWindows.h"
#include "shell/MainView.h"
#include "shell/SidebarView.h"
#include "shell/StandInSettingsPanes.h"
#include "shell/MenuBarController.h"
#include "widgets/ShellStyle.h"
#include "widgets/ShellTheme.h"
#include "remote/LiveActivityController.h"
#include "remote/PushSender.h"
#include "remote/RemoteSessionBridge.h"
#include "remote/RemoteSettingsView.h"
#include "remote/ServerFrame.h"
#include "widgets/Alert.h"
#include "widgets/SymbolIcons.h"
#include "shell/UpdaterController.h"
#include "platform/WhenFinished.h"

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QPushButton>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMainWindow>
#include <QProcess>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcStartup, "corvanta.startup", QtWarningMsg)

namespace {

const QString autoCheckKey = QStringLiteral("claudeAutoCheckUpdates");
const QString attentionKey = QStringLiteral("attentionNotificationsEnabled");
// The main window's place and size, "x y width height", kept across launches.
const QString windowGeometryKey = QStringLiteral("mainWindowGeometry");

bool storedBool(const QString& key)
{
    // Only a stored Boolean counts; anything else reads as the default, true.
    const QVariant v = UserDefaults::standard().object(key);
    return v.typeId() == QMetaType::Bool ? v.toBool() : true;
}

} // namespace

CorvantaApp::CorvantaApp(QObject* parent) : CorvantaApp(Options(), parent) {}

CorvantaApp::CorvantaApp(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    qCDebug(lcStartup) << "create: claude updater";
    m_claude = new ClaudeUpdater(this);
    qCDebug(lcStartup) << "create: software-update controller (made when first read)";
    qCDebug(lcStartup) << "create: application delegate";
    if (qApp)
        connect(qApp, &QCoreApplication::aboutToQuit, this, &CorvantaApp::runQuitStep);
    registerQuitTasks();
    qCDebug(lcStartup) << "create: setting claudeAutoCheckUpdates =" << autoCheckClaude();
    qCDebug(lcStartup) << "create: setting attentionNotificationsEnabled =" << attentionEnabled();

    // The runtimes the model starts through its hooks must be in place first.
    installChatRuntimeFactory();
    installTerminalHooks();
    // The model reaches the browser server (port, endpoint address, removal
    // of a closed session) through these; the server itself starts later.
    BrowserMCPServer::shared().installRuntimeHooks();
    // Config files (with their tokens) of sessions a crash or a kill left open.
    BrowserMCPRegistration::removeLeftOverConfigs(QString::fromLatin1(BrowserMCPRegistration::filePrefix));
    qCDebug(lcStartup) << "create: application state";
    {
        // Ten folders' git processes would compete with the first paint,
        // which does not wait for their answers anyway.
        AppState::Options options;
        options.holdGitMonitors = true;
        m_appState = new AppState(std::move(options), this);
    }

    qCDebug(lcStartup) << "create: remote controller";
    {
        // With remote access on, the phone server starts here.
        RemoteController::Options options = m_options.remote;
        options.tailscale = tailscaleOptions();
        m_remote = new RemoteController(m_appState, std::move(options), this);
    }
    // Secrets waiting in the settings file move into the keyring, off this
    // thread; after the remote controller, which looked at the file first.
    SecretMoves::shared().request();
    if (!m_options.panes.reclaimSession) {
        QPointer<RemoteController> reclaimer = m_remote;
        m_options.panes.reclaimSession = [reclaimer](const QUuid& id) {
            if (reclaimer)
                reclaimer->reclaim(id);
        };
    }

    qCDebug(lcStartup) << "create: attention controller";
    AttentionController::Options attentionOptions = m_options.attention;
    attentionOptions.isEnabled = [] { return CorvantaApp::attentionEnabled(); };
    m_attention = new AttentionController(m_appState, attentionOptions, this);

    qCDebug(lcStartup) << "create: live-activity controller";
    m_pushSender = new PushSender(m_options.pushBase, this);
    QPointer<RemoteController> remote = m_remote;
    QPointer<PushSender> sender = m_pushSender;
    m_liveActivity = new LiveActivityController(
        LiveActivityController::sessionsOf(m_appState),
        [remote] { return remote ? remote->bridge().liveActivityRegistry().tokens() : QStringList(); },
        [remote] { return remote ? remote->bridge().pushRegistry().secrets() : QStringList(); },
        [sender](const QString& secret, const QString& token, const LiveActivityContent& content) {
            if (sender) sender->pushLiveActivity(secret, token, content);
        },
        this);
}

CorvantaApp::~CorvantaApp()
{
    // The status item must not call into a window or model that is gone.
    if (MenuBarController::shared().appState == m_appState) {
        MenuBarController::shared().setVisible(false);
        MenuBarController::shared().onSelect = nullptr;
        MenuBarController::shared().onOpenApp = nullptr;
    }
    delete m_settingsWindows;
    if (m_symbolWorker)
        m_symbolWorker->wait();
    if (m_window)
        m_window->removeEventFilter(this);
    delete m_window;
}

UpdaterController* CorvantaApp::updater()
{
    if (!m_updater)
        m_updater = std::make_unique<UpdaterController>();
    return m_updater.get();
}

bool CorvantaApp::autoCheckClaude() { return storedBool(autoCheckKey); }
bool CorvantaApp::attentionEnabled() { return storedBool(attentionKey); }

void CorvantaApp::prepareMainWindow()
{
    if (m_window)
        return;
    updater(); // the menus read it when they are built
    auto* window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("corvanta"));
    window->setMinimumSize(800, 500);
    window->resize(1200, 760);
    restoreWindowGeometry(window);
    m_window = window;
    buildMenus();
    // The native window, and with it the pointer's cursor theme, is made
    // here rather than when the window is shown.
    (void)window->winId();
    // The sidebar's symbols are drawn on a worker meanwhile, at the window's
    // pixel ratio, known now that it has its native window.
    QList<AgentSession*> sessions;
    for (const AgentSessionPtr& session : m_appState->sessions())
        sessions << session.get();
    const QList<SymbolIcons::Request> symbols = SidebarView::firstSymbols(sessions, window->devicePixelRatioF());
    m_symbolWorker.reset(QThread::create([symbols] { SymbolIcons::drawAhead(symbols); }));
    m_symbolWorker->start();
    // The accessibility bridge asks the X server a question when it is made:
    // made first, it does not wait behind the server's mapping of the store.
    (void)QAccessible::isActive();
    m_backingStorePages = std::make_unique<BackingStorePages>(window);
    qCDebug(lcStartup) << "window: frame and menus";
}

void CorvantaApp::showMainWindow()
{
    if (m_window && m_mainView) {
        m_window->show();
        m_window->raise();
        return;
    }
    prepareMainWindow();
    QMainWindow* window = m_window;
    qCDebug(lcStartup) << "window: main window";
    m_mainView = new MainView(m_appState, m_options.panes, m_options.picker, 180, window);
    window->setCentralWidget(m_mainView);
    qCDebug(lcStartup) << "window: content built";
    window->installEventFilter(this);
    connect(m_mainView, &MainView::firstPainted, this, [this] {
        if (m_firstPaintReported)
            return;
        m_firstPaintReported = true;
        qCDebug(lcStartup) << "window: first paint";
        if (m_options.onFirstPaint)
            m_options.onFirstPaint();
        // The content is on screen: the start-up tasks begin, none of them
        // in the way of the first picture.
        runStartupTasks();
        m_backingStorePages.reset(); // its worker is long done
        if (m_symbolWorker) {
            m_symbolWorker->wait(); // so is this one
            m_symbolWorker.reset();
        }
    });
    connect(&AppearanceManager::shared(), &AppearanceManager::firstWindowBackgroundRequested, this,
            &CorvantaApp::applyFirstWindowBackground);
    applyFirstWindowBackground(AppearanceManager::shared().isDark()
                                   ? QColor(QString::fromLatin1(AppearanceManager::darkWindowBackgroundHex))
                                   : QColor(QString::fromLatin1(AppearanceManager::lightWindowBackgroundHex)));
    connect(m_claude, &ClaudeUpdater::alertChanged, this, &CorvantaApp::presentClaudeAlert);
    if (qApp)
        connect(qApp, &QCoreApplication::aboutToQuit, this, &CorvantaApp::saveWindowGeometry);
    window->show();
    qCDebug(lcStartup) << "window: shown";
    presentClaudeAlert();
}

QRect CorvantaApp::clampedToScreens(const QRect& rect, const QSize& minimum)
{
    // The screen that shows most of it, else the primary one.
    QScreen* best = nullptr;
    qint64 bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(rect);
        const qint64 area = qint64(common.width()) * common.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    if (!best)
        best = QGuiApplication::primaryScreen();
    if (!best)
        return rect;
    const QRect area = best->availableGeometry();
    const QSize size = rect.size().expandedTo(minimum).boundedTo(area.size());
    const int x = std::clamp(rect.x(), area.left(), area.left() + area.width() - size.width());
    const int y = std::clamp(rect.y(), area.top(), area.top() + area.height() - size.height());
    return QRect(QPoint(x, y), size);
}

void CorvantaApp::restoreWindowGeometry(QMainWindow* window)
{
    const auto stored = UserDefaults::standard().string(windowGeometryKey);
    if (!stored)
        return;
    const QStringList parts = stored->split(u' ');
    if (parts.size() != 4)
        return;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].toInt(&ok);
        if (!ok)
            return;
    }
    if (v[2] <= 0 || v[3] <= 0)
        return;
    window->setGeometry(clampedToScreens(QRect(v[0], v[1], v[2], v[3]), window->minimumSize()));
}

void CorvantaApp::saveWindowGeometry()
{
    if (!m_window)
        return;
    const QRect r = m_window->isMaximized() || m_window->isFullScreen() ? m_window->normalGeometry() : m_window->geometry();
    if (!r.isValid())
        return;
    const QString text = QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    if (UserDefaults::standard().string(windowGeometryKey) != text)
        UserDefaults::standard().set(windowGeometryKey, text);
}

void CorvantaApp::raiseForSecondLaunch()
{
    if (!m_window)
        return;
    qCDebug(lcStartup) << "second launch: main window raised";
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void CorvantaApp::presentClaudeAlert()
{
    const auto& alert = m_claude->alert();
    if (!alert) {
        if (m_claudeAlert)
            m_claudeAlert->close();
        return;
    }
    if (m_claudeAlert) {
        if (m_claudeAlert->property("alertId").toUuid() == alert->id)
            return;
        m_claudeAlert->close();
    }
    QMessageBox* box = Alert::make(m_window, Alert::Symbol::none, alert->title, alert->message);
    box->setProperty("alertId", alert->id);
    QAbstractButton* update = nullptr;
    if (alert->update) {
        update = Alert::addButton(box, QStringLiteral("Update"), QMessageBox::AcceptRole);
        QPushButton* later = Alert::addButton(box, QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(static_cast<QPushButton*>(update));
        box->setEscapeButton(later);
    } else {
        QPushButton* ok = Alert::addButton(box, QStringLiteral("OK"), QMessageBox::AcceptRole);
        box->setDefaultButton(ok);
        box->setEscapeButton(ok);
    }
    const QUuid id = alert->id;
    const std::function<void()> action = alert->update;
    QPointer<ClaudeUpdater> claude = m_claude;
    connect(box, &QMessageBox::finished, this, [box, update, id, action, claude] {
        const bool run = update && box->clickedButton() == update;
        // Dismissed: the alert is cleared, unless a newer one already replaced it.
        if (claude && claude->alert() && claude->alert()->id == id)
            claude->setAlert(std::nullopt);
        if (run && action)
            action();
    });
    m_claudeAlert = box;
    box->open();
}

void CorvantaApp::applyFirstWindowBackground(const QColor& color)
{
    if (!m_window)
        return;
    QPalette pal = m_window->palette();
    pal.setColor(QPalette::Window, color);
    m_window->setPalette(pal);
}

void CorvantaApp::runStartupTasks()
{
    if (m_startupTasksRan)
        return;
    m_startupTasksRan = true;

    qCDebug(lcStartup) << "task 1: claude version refresh";
    QPointer<ClaudeUpdater> claude = m_claude;
    whenFinished(m_claude->refreshVersion(), this, [claude] {
        // The setting as it is once the version is known.
        const bool check = CorvantaApp::autoCheckClaude();
        qCDebug(lcStartup) << "task 1: claude version known; automatic check" << (check ? "on" : "off");
        if (claude && check)
            claude->check(false);
    });

    qCDebug(lcStartup) << "task 2: attention controller start";
    QPointer<RemoteController> remote = m_remote;
    m_attention->broadcast = [remote](const QUuid& id, const QString& title, const QString& body) {
        // Phones only hear of it while the remote server runs.
        if (!remote || !remote->server())
            return;
        remote->server()->broadcast(ServerFrame::Attention{id, title, body});
    };
    // Pushed whether or not remote access is on: the phone may be far away.
    QPointer<PushSender> sender = m_pushSender;
    m_attention->pushNotify = [remote, sender](const QUuid& id, const QString& title, const QString& body) {
        if (remote && sender) sender->notify(remote->bridge().pushRegistry().secrets(), id, title, body);
    };
    m_attention->start();

    qCDebug(lcStartup) << "task 3: browser server"
                       << (AppearanceManager::shared().allowBrowserControl() ? "on port 8899" : "(browser control off)")
                       << "and navigation hook";
    QPointer<CorvantaApp> self(this);
    BrowserMCPServer::shared().onSessionDidNavigate = [self](const QUuid& id) {
        if (self)
            self->sessionDidNavigate(id);
    };
    // A failed start (the port taken) leaves the port at 0, so terminals get
    // no browser configuration; nothing is shown.
    if (AppearanceManager::shared().allowBrowserControl())
        (void)BrowserMCPServer::shared().start(BrowserMCPServer::defaultPort);
    connect(&AppearanceManager::shared(), &AppearanceManager::allowBrowserControlChanged, this, [] {
        if (AppearanceManager::shared().allowBrowserControl())
            (void)BrowserMCPServer::shared().start(BrowserMCPServer::defaultPort);
    });

    qCDebug(lcStartup) << "change handler: attentionNotificationsEnabled";
    m_lastAttentionEnabled = attentionEnabled();
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key != attentionKey)
            return;
        const bool on = attentionEnabled();
        if (on == m_lastAttentionEnabled)
            return;
        m_lastAttentionEnabled = on;
        m_attention->applyEnabled(on);
    });

    qCDebug(lcStartup) << "task 4: codex todo watch" << (AppearanceManager::shared().codexAutoDispatch() ? "on" : "off");
    if (AppearanceManager::shared().codexAutoDispatch())
        CodexDispatcher::shared().startWatching();

    qCDebug(lcStartup) << "task 5: live-activity observation and reconciliation";
    m_liveActivity->startObserving(LiveActivityController::trackingOf(m_appState));

    qCDebug(lcStartup) << "task 6: menu-bar item";
    MenuBarController::shared().appState = m_appState;
    MenuBarController::shared().onSelect = [self](const QUuid& id) {
        if (self)
            self->selectFromMenuBar(id);
    };
    MenuBarController::shared().onOpenApp = [self] {
        if (self)
            self->bringWindowForward();
    };
    MenuBarController::shared().setVisible(AppearanceManager::shared().showMenuBarIcon());

    qCDebug(lcStartup) << "change handler: showMenuBarIcon";
    connect(&AppearanceManager::shared(), &AppearanceManager::showMenuBarIconChanged, this, [this] {
        MenuBarController::shared().setVisible(AppearanceManager::shared().showMenuBarIcon());
        // With the item gone a closed window would leave nothing to reopen it.
        if (!MenuBarController::shared().isVisible() && m_window && !m_window->isVisible())
            bringWindowForward();
    });

    // Held back at construction, so that the folders' git processes do not
    // compete with the first paint (which never waited for their answers).
    qCDebug(lcStartup) << "after first paint: git status polls";
    m_appState->startGitMonitors();
}

void CorvantaApp::sessionDidNavigate(const QUuid& id)
{
    if (!m_appState)
        return;
    for (const AgentSessionPtr& s : m_appState->sessions()) {
        if (s->id() == id) {
            s->setShowBrowserPanel(true);
            return;
        }
    }
}

void CorvantaApp::selectFromMenuBar(const QUuid& id)
{
    m_appState->setSelectedSessionID(id);
    bringWindowForward();
}

void CorvantaApp::bringWindowForward()
{
    if (!m_window)
        return;
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool CorvantaApp::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched == m_window) {
        // While the status item is shown, closing only hides the window: the
        // sessions run on and the item brings it back. Otherwise it quits.
        const bool keepRunning = MenuBarController::shared().isVisible();
        if (qApp)
            qApp->setQuitOnLastWindowClosed(!keepRunning);
        if (!keepRunning)
            QMetaObject::invokeMethod(this, &CorvantaApp::quit, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void CorvantaApp::quit()
{
    if (m_options.quit)
        m_options.quit();
    else
        // Not quit(): that first asks every top-level window to close, and
        // the web views' windows (embedded, or kept off screen) refuse, which
        // cancels the quit. The quit step still runs as the loop ends.
        QCoreApplication::exit(0);
}

void CorvantaApp::buildMenus()
{
    AppMenus::Hooks hooks;
    QPointer<CorvantaApp> self(this);
    hooks.newAgent = [self] {
        if (self && self->m_mainView)
            self->m_mainView->pickDirectoryAndCreate(AgentKind::claude);
    };
    hooks.quit = [self] {
        if (self)
            self->quit();
    };
    hooks.openMCPSettings = [self] {
        if (self)
            self->openMCPSettings();
    };
    hooks.openRemoteSettings = [self] {
        if (self)
            self->openRemoteSettings();
    };
    hooks.openEmailSettings = [self] {
        if (self)
            self->openEmailSettings();
    };
    hooks.openControlSettings = [self] {
        if (self)
            self->openControlSettings();
    };
    // The menus stay in the window: no desktop-wide menu bar is asked for.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    m_menus = new AppMenus(m_appState, m_claude, updater(), std::move(hooks), m_window->menuBar(), this);
    // A focused terminal leaves these to the menus.
    TerminalEmulatorView::setApplicationShortcuts(m_menus->terminalShortcuts());
}

QWidget* CorvantaApp::openMCPSettings()
{
    if (!m_settingsWindows)
        m_settingsWindows = new AuxiliaryWindows;
    return m_settingsWindows->open(AuxiliaryWindows::Slot::mcp,
                                   {QStringLiteral("MCP Servers"), QSize(720, 460), false,
                                    [] { return new MCPSettingsView(MCPServerStore::shared()); }});
}

QWidget* CorvantaApp::openRemoteSettings()
{
    if (!m_settingsWindows)
        m_settingsWindows = new AuxiliaryWindows;
    RemoteController* remote = m_remote;
    return m_settingsWindows->open(AuxiliaryWindows::Slot::remote,
                                   {QStringLiteral("Remote Access"), QSize(520, 640), true,
                                    [remote] { return new RemoteSettingsView(remote); }});
}

QWidget* CorvantaApp::openEmailSettings()
{
    if (!m_settingsWindows)
        m_settingsWindows = new AuxiliaryWindows;
    return m_settingsWindows->open(AuxiliaryWindows::Slot::email,
                                   {QStringLiteral("Email"), QSize(520, 560), true,
                                    [] { return new EmailSettingsView; }});
}

QWidget* CorvantaApp::openControlSettings()
{
    if (!m_settingsWindows)
        m_settingsWindows = new AuxiliaryWindows;
    return m_settingsWindows->open(AuxiliaryWindows::Slot::control,
                                   {QStringLiteral("Control"), QSize(520, 520), true, [] {
                                        const StandIn::ControlPermissions p = StandIn::controlPermissions();
                                        return new ControlSettingsView(p.screenGranted, p.accessibilityGranted,
                                                                       p.waylandSession);
                                    }});
}

TailscaleServe::Options CorvantaApp::tailscaleOptions() const
{
    TailscaleServe::Options options = m_options.remote.tailscale;
    if (!m_options.tailscaleCandidates.isEmpty()) {
        const int timeoutMs = options.timeoutMs;
        options = TailscaleServe::Options::onlyAt(m_options.tailscaleCandidates);
        options.timeoutMs = timeoutMs;
    }
    return options;
}

QString CorvantaApp::tailscalePath() const { return TailscaleServe(tailscaleOptions()).cliPath().value_or(QString()); }

void CorvantaApp::endChildren()
{
    // The event loop is over: no timer would fire, so this waits here.
    const QDeadlineTimer deadline(m_options.quitStepTimeout);
    ChildProcessGroups::endAll(std::min(m_options.quitStepTimeout, std::chrono::milliseconds(1000)),
                               m_options.quitStepTimeout);
    GitRunner::waitForRuns(std::chrono::milliseconds(deadline.remainingTime()));
}

void CorvantaApp::registerQuitTasks()
{
    QuitTasks& tasks = QuitTasks::shared();
    tasks.add(QuitTasks::Stage::endChildren, QStringLiteral("child processes"), this,
              [this](const QDeadlineTimer&) { endChildren(); });
    tasks.add(QuitTasks::Stage::removeRuntimeFiles, QStringLiteral("session MCP config files"), this,
              [this](const QDeadlineTimer&) {
                  if (!m_appState)
                      return;
                  for (const AgentSessionPtr& session : m_appState->sessions())
                      BrowserMCPRegistration::removeTerminalConfig(session->id());
              });
}

void CorvantaApp::runQuitStep()
{
    if (m_quitStepRan)
        return;
    m_quitStepRan = true;
    QuitTasks::shared().runAll(QDeadlineTimer(m_options.quitStepTimeout));
}

namespace {

// Runs on a worker while the controllers are built.
void prepareDrawing()
{
    ShellStyle::prepare(); // first: the menu bar is made soon
    SymbolIcons::prepare();
}

} // namespace

int corvantaMain(int argc, char** argv) { return corvantaMain(argc, argv, CorvantaApp::Options()); }

int corvantaMain(int argc, char** argv, CorvantaApp::Options options)
{
    keepFreedHeapMemory();
    // The window's making fills about 2 MiB of new heap on this thread;
    // mapped in by a worker meanwhile, it costs this thread no page faults.
    const std::jthread heapPages = mapHeapAhead(4 << 20);
    // Fontconfig reads its whole configuration on first use (some
    // milliseconds of XML); the bundled faces and the installed ones then
    // take some more to read into the font database, which needs the
    // application object. Nothing before the window measures text, so one
    // worker begun here does all of it: the configuration while the
    // application object is made, the faces while the controllers are built
    // once this launch is the running instance; the window waits for it. A
    // thread started only then began up to 2 ms late on a busy machine; this
    // one is already running.
    std::promise<bool> runningInstance;
    const std::shared_future<void> fontsReady =
        std::async(std::launch::async, [primary = runningInstance.get_future()]() mutable {
            FcInit();
            try {
                if (!primary.get())
                    return;
            } catch (const std::future_error&) {
                return; // the launch ended before its instance check
            }
            Geist::registerBundledFonts();
            // The first text measured would otherwise list every installed
            // font on the main thread; the database is shared, so it is
            // filled here.
            (void)QFontDatabase::families();
        }).share();
    // The worker must hear an answer on every way out of here, or the last
    // future's destructor waits for it forever.
    bool decided = false;
    const auto decide = [&runningInstance, &decided](bool primary) {
        if (!decided) {
            decided = true;
            runningInstance.set_value(primary);
        }
    };
    const auto undecidedOnExit = qScopeGuard([&decide] { decide(false); });
    WebEngineSetup::prepareProcess();
    QApplication app(argc, argv);
    qCDebug(lcStartup) << "entry: application object";
    // A launch that ends early lets fontconfig's set-up finish first: torn
    // down while it ran, part of it was left unfreed.
    const auto endEarly = [&decide, &fontsReady](int code) {
        decide(false);
        fontsReady.wait();
        return code;
    };
    // Connecting to the session bus takes round trips through the bus
    // daemon: made on a worker while the controllers are built. The theme's
    // portal reader waits for it and starts its reads before the window is.
    DesktopPortal::holdSharedConnection();
    std::unique_ptr<QThread> bus(QThread::create([] { (void)SessionBus::connection(); }));
    bus->start();
    const auto joinBus = qScopeGuard([&bus] { bus->wait(); });
    QApplication::setApplicationName(QStringLiteral("Corvanta"));
    QApplication::setOrganizationName(QStringLiteral("corvanta"));
    // Before anything stored is read or written: a second launch for the
    // same configuration only brings the running one forward.
    SingleInstance instance(UserDefaults::defaultFilePath());
    switch (instance.claim(QByteArray())) {
    case SingleInstance::Role::handedOver:
        return endEarly(0);
    case SingleInstance::Role::noAnswer:
        qCritical("Corvanta is already running for this configuration but did not answer.");
        return endEarly(1);
    case SingleInstance::Role::primary:
    case SingleInstance::Role::standalone:
        break;
    }
    qCDebug(lcStartup) << "entry: one instance";
    // A control task's config holds a live token; one an earlier run left
    // (killed, or ended without its quit tasks) goes before anything starts.
    MacControlMCPRegistration::removeLeftoverConfigs();
    // So does a writing job's copy of the program's state and its proxy.
    IvraJobState::removeLeftovers();
    decide(true);
    qCDebug(lcStartup) << "entry: fonts (on a worker)";
    SignalQuit::install(app, options.signalQuitBound);
    // The style's icons and the symbol drawing get ready on another worker.
    std::unique_ptr<QThread> raster(QThread::create(prepareDrawing));
    raster->start();
    ShellTheme::installApplicationPalette();
    qCDebug(lcStartup) << "entry: palette";
    int rc = 0;
    {
        CorvantaApp corvanta(std::move(options));
        QObject::connect(&instance, &SingleInstance::requestReceived, &corvanta, &CorvantaApp::raiseForSecondLaunch);
        // Made while the fonts worker still runs: none of it measures text.
        corvanta.prepareMainWindow();
        fontsReady.wait();
        qCDebug(lcStartup) << "entry: fonts ready";
        bus->wait();
        DesktopPortal::connectShared();
        qCDebug(lcStartup) << "entry: session bus ready";
        corvanta.showMainWindow();
        raster->wait();
        rc = app.exec();
    }
    return rc;
}
