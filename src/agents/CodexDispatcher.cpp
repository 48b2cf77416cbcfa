#include "agents/CodexDispatcher.h"

#include "platform/WhenFinished.h"

#include "agents/CodexCLI.h"
#include "agents/CodexTodo.h"
#include "platform/Notifications.h"
#include "platform/Paths.h"
#include "platform/ShellEnvironment.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The instance that shared() returns. It is created on first use and reset by the destructor of
// the instance it points to.
CodexDispatcher* g_shared = nullptr;

// Runs codex directly (no /usr/bin/env) with both outputs on one pipe, read
// until everything that holds the pipe has closed it; the whole output goes
// to the log in one piece when the run ends. The run leads its own process
// group, which is ended when the caller cancels the future, and by the quit
// step when the application ends first.
QFuture<CommandResult> runCodex(const QString& program, const QStringList& arguments,
                                const QProcessEnvironment& environment, const QString& logPath)
{
    // Opened truncated and owner-only. With no path, or a file that cannot be opened, the output
    // is not logged.
    auto log = std::make_shared<QFile>(logPath);
    if (logPath.isEmpty() || !log->open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        log.reset();
    RunOptions options;
    options.environment = environment;
    options.mergeChannels = true;
    options.onOutput = [log](const QByteArray& output) {
        if (!log) return;
        log->write(output);
        log->close();
    };
    return CommandRunner::runProgram(program, arguments, options);
}

void notifyUser(const QString& text)
{
    // Stands in for "only from an installed application": only where a
    // notification service answers.
    Notifications& n = Notifications::shared();
    if (!n.isServiceAvailable()) return;
    n.show(QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("Codex"), text);
}

} // namespace

CodexDispatcher::CodexDispatcher(QObject* parent) : CodexDispatcher(live(), parent) {}

CodexDispatcher::CodexDispatcher(Dependencies deps, QObject* parent) : QObject(parent), m_deps(std::move(deps))
{
    // An empty environment dependency falls back to the enriched shell environment, so dispatch
    // can always call it.
    if (!m_deps.environment) m_deps.environment = [] { return ShellEnvironment::enriched(); };
    m_debounce.setSingleShot(true);
    m_debounce.setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    m_debounce.setInterval(m_deps.debounce);
    connect(&m_debounce, &QTimer::timeout, this, [this] { dispatch(Trigger::automatic); });
}

CodexDispatcher::~CodexDispatcher()
{
    stopWatching();
    // No run outlives its dispatcher.
    if (m_isRunning) m_run.cancel();
    // Cleared only when it points here, so an instance installed with setShared stays in place.
    if (g_shared == this) g_shared = nullptr;
}

QString CodexDispatcher::defaultTodoPath() { return Paths::home() + QStringLiteral("/code/corvanta/codex-todo.md"); }

QString CodexDispatcher::defaultLogFolder() { return Paths::corvantaHome() + QStringLiteral("/codex-runs"); }

CodexDispatcher::Dependencies CodexDispatcher::live()
{
    Dependencies d;
    d.todoPath = defaultTodoPath();
    const QString todo = d.todoPath;
    // A missing or unreadable file reads as an empty string.
    d.readTodo = [todo] {
        QFile f(todo);
        if (!f.open(QIODevice::ReadOnly)) return QString();
        return CommandRunner::decodeRepairing(f.readAll());
    };
    d.resolveCodex = [] { return CodexCLI::resolvePath(ShellEnvironment::enriched()); };
    d.logPathFor = [] {
        const QString folder = defaultLogFolder();
        QDir().mkpath(folder);
        const QString path = makeLogFile(folder, QDateTime::currentSecsSinceEpoch());
        // When no unique file could be created, the plain name for the current second is returned
        // anyway.
        return path.isEmpty() ? folder + QStringLiteral("/run-%1.log").arg(QDateTime::currentSecsSinceEpoch()) : path;
    };
    d.notify = &notifyUser;
    d.run = &runCodex;
    d.environment = [] { return ShellEnvironment::enriched(); };
    return d;
}

CodexDispatcher& CodexDispatcher::shared()
{
    // Parented to the application object, which deletes it when the application is destroyed.
    if (!g_shared) g_shared = new CodexDispatcher(QCoreApplication::instance());
    return *g_shared;
}

void CodexDispatcher::setShared(CodexDispatcher* dispatcher) { g_shared = dispatcher; }

QString CodexDispatcher::instruction(const QString& todoPath)
{
    return QStringLiteral("Read ") + todoPath
        + QStringLiteral(". Find the next unchecked task (a line starting with '- [ ]') and do it. When done, edit ")
        + todoPath
        + QStringLiteral(": change that task's box to '- [x]' and fill its `result:` line with a timestamp and the "
                         "outcome. If the task is risky \u2014 irreversible, costly, or needing credentials or prod "
                         "access beyond your standing approval \u2014 do NOT execute it: note that in `result:` and "
                         "stop. Handle exactly one task, then stop.");
}

QString CodexDispatcher::makeLogFile(const QString& folder, qint64 secondsSince1970)
{
    // Tries run-T.log, then run-T-2.log, up to run-T-999.log. O_EXCL makes creation fail when the
    // name exists, so two runs in the same second never share a log. Example: with T=100 and
    // run-100.log present, the result is run-100-2.log.
    for (int n = 1; n < 1000; ++n) {
        const QString name = n == 1 ? QStringLiteral("run-%1.log").arg(secondsSince1970)
                                    : QStringLiteral("run-%1-%2.log").arg(secondsSince1970).arg(n);
        const QString path = folder + u'/' + name;
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Any error other than an existing name (such as a missing folder or no permission) ends
        // the search with an empty result.
        if (errno != EEXIST) return QString();
    }
    return QString();
}

void CodexDispatcher::setStatus(const Status& s)
{
    if (m_status == s) return;
    m_status = s;
    emit statusChanged();
}

void CodexDispatcher::setLastLogPath(const std::optional<QString>& p)
{
    if (m_lastLogPath == p) return;
    m_lastLogPath = p;
    emit lastLogPathChanged();
}

void CodexDispatcher::dispatch() { dispatch(Trigger::manual); }

void CodexDispatcher::dispatch(Trigger trigger)
{
    // A request during a run is remembered, not queued: any number of them lead to one dispatch
    // after the run. That dispatch is manual if any of them was.
    if (m_isRunning) {
        m_dirty = true;
        if (trigger == Trigger::manual) m_dirtyByHand = true;
        return;
    }
    const auto task = CodexTodo::firstOpenTask(m_deps.readTodo());
    // With no open task nothing happens and the status is left unchanged.
    if (!task) return;
    // The agent may leave a task open on purpose (too risky to run); its own
    // edit of the file must not hand the same task over again and again.
    if (trigger == Trigger::automatic && m_lastHandedTask == task) return;

    const QString program = m_deps.resolveCodex();
    // The resolver's bare fallback name means codex was not found. No run starts and no task is
    // recorded as handed over.
    if (!program.contains(u'/')) {
        setStatus(Status::failed(QStringLiteral("codex not found \u2014 install it / put its dir on PATH")));
        m_deps.notify(QStringLiteral("Codex not found"));
        return;
    }

    m_isRunning = true;
    m_dirty = false;
    m_dirtyByHand = false;
    // Recorded before the run, so the run's own edit of the file cannot hand the same task over
    // again automatically. A manual dispatch still can.
    m_lastHandedTask = task;
    setStatus(Status::running());
    const QString logPath = m_deps.logPathFor();
    setLastLogPath(logPath);

    QProcessEnvironment env = m_deps.environment();
    // Codex's own folder goes to the front of PATH. Example: for /a/b/codex, PATH becomes "/a/b:"
    // followed by the old value.
    const QString folder = program.left(program.lastIndexOf(u'/'));
    env.insert(QStringLiteral("PATH"), folder + u':' + env.value(QStringLiteral("PATH")));
    const QStringList args{QStringLiteral("exec"), instruction(m_deps.todoPath)};

    // Kept so the destructor can cancel a run that is still going.
    m_run = m_deps.run(program, args, env, logPath);
    // No answer counts as a run that never started (code -1), never as success.
    whenFinished(m_run, this, [this](const FutureOutcome<CommandResult>& r) { finishRun(r.value_or(CommandResult{})); });
}

void CodexDispatcher::finishRun(const CommandResult& result)
{
    // Cleared before the follow-up dispatch, which would otherwise only mark the dispatcher dirty
    // again.
    m_isRunning = false;
    if (result.code != 0) {
        setStatus(Status::failed(QStringLiteral("codex exec exited ") + QString::number(result.code)));
        m_deps.notify(QStringLiteral("Codex run failed"));
    } else {
        setStatus(Status::done());
        m_deps.notify(QStringLiteral("Codex finished a task"));
    }
    // The follow-up reads the file again; an automatic one still skips the task just handed over.
    if (m_dirty) dispatch(m_dirtyByHand ? Trigger::manual : Trigger::automatic);
}

void CodexDispatcher::startWatching()
{
    stopWatching();
    // Non-blocking, so the read loop in onWatchEvent ends when the queue is empty instead of
    // waiting.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    // inotify follows the file it found now (its inode), not the path.
    const int wd = ::inotify_add_watch(fd, QFile::encodeName(m_deps.todoPath).constData(),
                                       IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    if (wd < 0) {
        ::close(fd);
        return;
    }
    m_watchFd = fd;
    m_watchNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_watchNotifier, &QSocketNotifier::activated, this, &CodexDispatcher::onWatchEvent);
}

void CodexDispatcher::stopWatching()
{
    // Returns at once when no watch is active, so repeated calls, including the destructor's, do
    // nothing more.
    if (m_watchFd < 0) return;
    delete m_watchNotifier;
    m_watchNotifier = nullptr;
    ::close(m_watchFd);
    m_watchFd = -1;
}

void CodexDispatcher::onWatchEvent()
{
    char buffer[4096];
    bool any = false;
    for (;;) {
        // Events are drained without being parsed. The loop ends at the first read that returns
        // nothing or fails with anything other than EINTR, which includes an empty queue.
        const ssize_t n = ::read(m_watchFd, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Every kind of change counts alike; bursts collapse into one dispatch.
    if (any) m_debounce.start();
}
