/*
 * Runs one terminal-style session. The constructor styles the view, starts the login shell in it
 * and marks the session busy. After that, view activity, title changes and the end of the process
 * feed back into the session's status, name and usage. Each burst of output restarts a single-shot
 * idle timer; when the timer fires while the session is still busy, the status turns idle and
 * usage is re-read on a pool thread, then posted back to the main thread. terminate stops the
 * timer, the appearance link and monitoring, and sets m_terminated before it ends the process, so
 * any later termination report leaves the status exited.
 */
#include "agents/TerminalBridge.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalTitles.h"
#include "model/AgentSession.h"
#include "model/AppearanceManager.h"
#include "model/BrowserMCPRegistration.h"
#include "model/ColorFromHex.h"
#include "model/Geist.h"
#include "model/RuntimeHooks.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QThreadPool>

TerminalBridge::Options& TerminalBridge::defaultOptions()
{
    // A function-local static holds one shared, mutable set of options. Each constructor called
    // without its own options copies this set into its parameter.
    static Options options;
    return options;
}

TerminalBridge::TerminalBridge(AgentSession* session, Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_session(session),
      m_terminalView(std::make_unique<MonitoredTerminalView>())
{
    // Single-shot: the timer fires only after a full interval with no activity, because every
    // activity restarts it.
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(m_options.idleIntervalMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &TerminalBridge::handleIdle);
    if (m_options.uptimeClock) m_terminalView->setUptimeClock(m_options.uptimeClock);

    // Runs before the appearance link is made, and applies the current colours once itself.
    configureTerminal();

    m_appearanceObserver = connect(&AppearanceManager::shared(), &AppearanceManager::appearanceDidChange, this,
                                   &TerminalBridge::applyThemeColors);
}

TerminalBridge::~TerminalBridge()
{
    // Ends the shell unless terminate already ran, so terminate never runs twice.
    if (!m_terminated) terminate();
}

QFont TerminalBridge::terminalFont()
{
    // The same sizes as every other view: 11 device-independent pixels; a
    // missing face falls back to a face Qt counts as fixed-pitch.
    const bool geist = AppearanceManager::shared().terminalFont() == TerminalFont::geistMono;
    return Geist::font(geist ? QStringLiteral("GeistMono-Regular") : QStringLiteral("SFMono-Regular"), 11);
}

QColor TerminalBridge::foregroundColor(bool dark)
{
    return dark ? QColor(Qt::white) : colorFromHex(QStringLiteral("#222222"));
}

QColor TerminalBridge::backgroundColor(bool dark)
{
    return colorFromHex(dark ? QStringLiteral("#161616") : QStringLiteral("#E8E8E8"));
}

void TerminalBridge::configureTerminal()
{
    MonitoredTerminalView* view = m_terminalView.get();
    view->setTerminalFont(terminalFont());
    applyThemeColors();

    connect(view, &TerminalEmulatorView::titleChanged, this, &TerminalBridge::handleTitle);
    connect(view, &TerminalEmulatorView::processTerminated, this, &TerminalBridge::handleProcessTerminated);

    // Clicks and drags select text; wheel reports come from the view's own monitor.
    view->setMouseReportingAllowed(false);
    view->setLinkHighlightModifier(Qt::ControlModifier);

    // The activity callback holds a QPointer, so an activity reported after the bridge is gone
    // does nothing.
    QPointer<TerminalBridge> self(this);
    view->onActivity = [self] {
        if (self) self->handleActivity();
    };
    view->startMonitoring();

    // Without a session the launch still happens, with a null id, an empty working directory and
    // no browser config.
    const QUuid id = m_session ? m_session->id() : QUuid();
    const QString folder = m_session ? m_session->workingDirectory() : QString();
    const bool continueConversation = m_session && m_session->continueConversation();
    // A base environment set in Options replaces the process's own environment.
    m_launch = TerminalLaunch::make(id, folder, continueConversation, browserConfigPath(),
                                    m_options.baseEnvironment.value_or(QProcessEnvironment::systemEnvironment()));

    const bool started = view->startProcess(m_launch.program, m_launch.arguments, m_launch.environment, m_launch.workingDirectory);

    // The session is marked busy before the start result is known, so the failure path below can
    // still move it on to errored.
    if (m_session && m_session->terminalStatus() != AgentStatus::busy) m_session->setTerminalStatus(AgentStatus::busy);
    if (!started) {
        // Nothing will ever end the process, so say so here.
        view->feed(QStringLiteral("\r\n%1\r\n").arg(view->errorString()).toUtf8());
        // A non-zero code, so handleProcessTerminated sets errored. Usage is not read for a
        // process that never ran.
        handleProcessTerminated(true, 127);
        return;
    }
    refreshTerminalUsage();
}

std::optional<QString> TerminalBridge::browserConfigPath() const
{
    // There is no config file, and so no --mcp-config flag, without a session, with browser
    // control off, or while the browser port is 0.
    if (!m_session || !AppearanceManager::shared().allowBrowserControl()) return std::nullopt;
    const RuntimeHooks& hooks = RuntimeHooks::shared();
    if (hooks.currentBrowserPort() == 0) return std::nullopt;
    const QString url = hooks.browserURL(m_session->id());
    return BrowserMCPRegistration::writeTerminalConfig(url, m_session->id());
}

const TerminalPalette::Ansi& TerminalBridge::ansiPalette(bool dark)
{
    return dark ? TerminalPalette::dark() : TerminalPalette::light();
}

void TerminalBridge::applyColors(TerminalEmulatorView& view, bool dark)
{
    view.setForegroundColor(foregroundColor(dark));
    view.setBackgroundColor(backgroundColor(dark));
    view.setAnsiPalette(ansiPalette(dark));
}

void TerminalBridge::applyThemeColors()
{
    applyColors(*m_terminalView, AppearanceManager::shared().isDark());
    // Repaints at once, so a theme change shows without waiting for new output.
    m_terminalView->update();
}

void TerminalBridge::handleActivity()
{
    // Restarted on every activity, even for a missing or finished session, so idleness is always
    // measured from the latest output.
    m_idleTimer.start();
    if (!m_session) return;
    const AgentStatus status = m_session->terminalStatus();
    // A finished session stays exited or errored; late output does not revive it.
    if (status == AgentStatus::exited || status == AgentStatus::errored) return;
    if (status != AgentStatus::busy) m_session->setTerminalStatus(AgentStatus::busy);
    // Fresh output clears the attention flag.
    m_session->setNeedsAttention(false);
}

void TerminalBridge::handleIdle()
{
    // Only a busy session goes idle, so a late timer never overwrites exited or errored.
    if (!m_session || m_session->terminalStatus() != AgentStatus::busy) return;
    m_session->setTerminalStatus(AgentStatus::idle);
    refreshTerminalUsage();
}

void TerminalBridge::refreshTerminalUsage()
{
    if (!m_session) return;
    // The reader and folder are copied into the task, so the pool thread touches no bridge state.
    // The bridge is reached again only on the main thread, through the QPointer.
    const TerminalUsageReader reader = m_options.usageReader;
    const QString folder = m_session->workingDirectory();
    QPointer<TerminalBridge> self(this);
    QThreadPool::globalInstance()->start([reader, folder, self] {
        const std::optional<TerminalUsage> usage = reader.read(folder);
        // Queued to the application object, so the setter runs on the main thread's event loop. A
        // bridge or session destroyed in the meantime is skipped.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, usage] {
                // Nothing read leaves the previous value in place.
                if (self && usage && self->m_session) self->m_session->setTerminalUsage(usage);
            },
            Qt::QueuedConnection);
    });
}

void TerminalBridge::handleTitle(const QString& title)
{
    if (!m_session) return;
    const QString folderName = Paths::lastPathComponent(m_session->workingDirectory());
    // A title that looks like a path, is empty once leading symbols are stripped, or equals the
    // folder name gives no summary, and the name stays as it was.
    const std::optional<QString> summary = terminalTaskSummary(title, folderName);
    // Every raw title is logged, accepted or rejected, only while this variable is set, whatever
    // its value, even empty.
    if (qEnvironmentVariableIsSet("CORVANTA_LOG_TERMINAL_TITLES"))
        appendTerminalTitleLog(terminalTitleLogLine(title, summary));
    if (summary) m_session->setName(*summary);
}

void TerminalBridge::handleProcessTerminated(bool hasExitCode, int exitCode)
{
    // Stopped first, so no idle tick follows the end, even when the status is left alone below.
    m_idleTimer.stop();
    if (m_terminated || !m_session) return;
    // An exit code of 0, or no exit code at all, gives exited; any other code gives errored.
    m_session->setTerminalStatus(hasExitCode && exitCode != 0 ? AgentStatus::errored : AgentStatus::exited);
}

void TerminalBridge::forceRedraw()
{
    const int cols = m_terminalView->columns();
    const int rowCount = m_terminalView->rows();
    // A terminal with one row or one column can't lose a row, so it is left alone.
    if (cols <= 1 || rowCount <= 1) return;
    // An 80x24 terminal goes to 80x23 now and back to 80x24 after redrawDelayMs, which is 80 by
    // default.
    m_terminalView->resizeTerminal(cols, rowCount - 1);
    // this is also the timer's context, so the pending resize is dropped if the bridge is
    // destroyed first.
    QTimer::singleShot(m_options.redrawDelayMs, this, [this, cols, rowCount] { m_terminalView->resizeTerminal(cols, rowCount); });
}

void TerminalBridge::terminate()
{
    m_idleTimer.stop();
    if (m_appearanceObserver) disconnect(m_appearanceObserver);
    // Clearing the handle keeps a second call from disconnecting a stale connection.
    m_appearanceObserver = {};
    m_terminalView->stopMonitoring();
    // With monitoring stopped and the callback cleared, no activity can restart the idle timer
    // stopped above.
    m_terminalView->onActivity = nullptr;
    // Set before the process is ended, so handleProcessTerminated ignores any termination report
    // raised from here on.
    m_terminated = true;
    m_terminalView->terminateProcess();
    // A bridge ended this way always reads exited, whatever the process's exit code.
    if (m_session && m_session->terminalStatus() != AgentStatus::exited) m_session->setTerminalStatus(AgentStatus::exited);
}
