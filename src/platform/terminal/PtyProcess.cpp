/*
 * Runs a child on a pseudo-terminal and delivers its output from the main thread's event loop.
 * start() forks with forkpty and gets exec or chdir failures back through a close-on-exec pipe. It
 * then watches the master for output and a pidfd or polling timer for the exit. Output readiness
 * only queues the object with a shared SliceRoundRobin, whose runFor calls read within a time
 * budget. reap() records the exit but defers finish() until the pty is drained. A child outliving
 * its PtyProcess passes to OrphanReaper, which kills and reaps it.
 */
#include "platform/terminal/PtyProcess.h"

#include "platform/ChildProcessGroups.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

// Time a process group gets after SIGTERM before SIGKILL; both terminate() and OrphanReaper use
// it.
constexpr int killGraceMs = 3000;

// Returns a descriptor that becomes readable when the child exits, or -1 when pidfd_open is
// unavailable; callers then poll waitpid instead. Close-on-exec keeps it out of later children.
int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    Q_UNUSED(pid);
#endif
    return -1;
}

// Takes over children whose view went away before they ended: they get
// SIGKILL after a grace period and are reaped, so none is left as a zombie.
class OrphanReaper : public QObject {
public:
    static OrphanReaper& instance()
    {
        // Created on first use and parented to the application object; its notifiers and timers
        // belong to it.
        static auto* reaper = new OrphanReaper(QCoreApplication::instance());
        return *reaper;
    }

    void adopt(pid_t pid, int pidfd)
    {
        // A child that has already exited is reaped at once and needs no watcher.
        if (tryReap(pid)) {
            if (pidfd >= 0)
                ::close(pidfd);
            return;
        }
        if (pidfd >= 0) {
            auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, this);
            // Each time the pidfd becomes readable, the reap is retried; the notifier and the
            // pidfd are released only after it succeeds.
            connect(notifier, &QSocketNotifier::activated, this, [this, pid, pidfd, notifier] {
                if (tryReap(pid)) {
                    notifier->setEnabled(false);
                    notifier->deleteLater();
                    ::close(pidfd);
                }
            });
        } else {
            auto* poll = new QTimer(this);
            connect(poll, &QTimer::timeout, this, [this, pid, poll] {
                if (tryReap(pid))
                    poll->deleteLater();
            });
            poll->start(100);
        }
        // The grace timer runs whichever watcher is used, and does nothing if the child is gone by
        // then.
        QTimer::singleShot(killGraceMs, this, [pid] {
            // Only signal a child we have not reaped: its pid cannot be reused before that.
            siginfo_t info{};
            // WNOWAIT peeks without consuming the status, so the watcher still reaps the child
            // later; si_pid stays 0 while the child is running.
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
        });
    }

private:
    using QObject::QObject;
    static bool tryReap(pid_t pid)
    {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as already reaped.
        const bool gone = r == pid || (r < 0 && errno == ECHILD);
        if (gone)
            ChildProcessGroups::remove(pid);
        return gone;
    }
};

// A name containing a slash is used as given. Otherwise PATH comes from the last PATH= entry of
// the child's environment, or from our own when there is none. An empty PATH entry means the
// current directory, as in shell lookup. Returns empty when no executable file is found.
QString findExecutable(const QString& program, const QStringList& environment)
{
    if (program.contains(QLatin1Char('/')))
        return program;
    QString path;
    bool found = false;
    for (const QString& entry : environment) {
        if (entry.startsWith(QLatin1String("PATH="))) {
            path = entry.mid(5);
            found = true;
        }
    }
    if (!found)
        path = QString::fromLocal8Bit(qgetenv("PATH"));
    for (const QString& dir : path.split(QLatin1Char(':'))) {
        const QFileInfo info(QDir(dir.isEmpty() ? QStringLiteral(".") : dir), program);
        if (info.isFile() && info.isExecutable())
            return info.filePath();
    }
    return {};
}

// Tries close_range on the ranges either side of keep. Otherwise it closes descriptors one by one
// up to the soft limit, capped at 65536, or up to 1024 when the limit is unlimited or unreadable.
// It runs in the forked child, so it uses system calls only.
void closeDescriptorsFrom3Except(int keep)
{
    // The error pipe must survive until exec (it is close-on-exec itself).
    bool done = ::close_range(3, unsigned(keep) - 1, 0) == 0 || keep == 3;
    done = done && ::close_range(unsigned(keep) + 1, ~0U, 0) == 0;
    if (done)
        return;
    rlimit limit{};
    int max = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        max = int(std::min<rlim_t>(limit.rlim_cur, 65536));
    for (int fd = 3; fd < max; ++fd) {
        if (fd != keep)
            ::close(fd);
    }
}

// A notifier may be dropped from inside its own activation (a handler that
// terminates the process): disable it now, delete it once the emission is over.
void retire(std::unique_ptr<QSocketNotifier>& notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

// Bounds on a single read from the master. Between them, the read size follows the measured speed
// of the handler.
constexpr qsizetype minReadBytes = 1024;
constexpr qsizetype maxReadBytes = 65536;
// Each pty with output gets at least this much of a slice, however many there are.
constexpr qint64 minShareNs = 500'000;

// All ptys with output waiting share one slice per turn of the event loop.
SliceRoundRobin& readScheduler()
{
    // One scheduler shared by every PtyProcess, parented to the application object.
    static auto* scheduler = new SliceRoundRobin(PtyProcess::sliceNs, minShareNs, QCoreApplication::instance());
    return *scheduler;
}

} // namespace

PtyProcess::PtyProcess(QObject* parent)
    : QObject(parent)
{
}

PtyProcess::~PtyProcess()
{
    // Leaves the scheduler first, so no slice calls into an object being destroyed; the notifiers
    // go next, so no activation arrives during teardown.
    readScheduler().remove(this);
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_exitNotifier.reset();
    // A child still running gets SIGTERM, unless terminate() already sent it, and then goes with
    // its pidfd to OrphanReaper. The reaper owns the pidfd from here on, so m_pidfd is reset to
    // keep it from being closed below.
    if (m_pid > 0 && !m_exited) {
        if (!m_terminated) {
            closeMaster();
            ::kill(-pid_t(m_pid), SIGTERM);
            ::kill(pid_t(m_pid), SIGTERM);
        }
        OrphanReaper::instance().adopt(pid_t(m_pid), m_pidfd);
        m_pidfd = -1;
    }
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    closeMaster();
}

std::expected<void, QString> PtyProcess::start(const QString& program, const QStringList& arguments,
                                               const QStringList& environment, const QString& workingDirectory,
                                               int columns, int rows, int pixelWidth, int pixelHeight)
{
    // m_pid stays set after the child exits, so a PtyProcess never starts a second child, even
    // after the first has finished.
    if (m_pid > 0)
        return std::unexpected(QStringLiteral("A process was already started in this terminal."));
    const QString executable = findExecutable(program, environment);
    if (executable.isEmpty())
        return std::unexpected(QStringLiteral("%1: command not found").arg(program));

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<QByteArray> argStore;
    // argv[0] is the resolved path, not the name the caller gave.
    argStore.push_back(QFile::encodeName(executable));
    for (const QString& a : arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envStore;
    for (const QString& e : environment)
        envStore.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // An empty list passes this process's environ through unchanged.
    char** childEnv = environment.isEmpty() ? environ : envp.data();

    const QByteArray cwd = QFile::encodeName(workingDirectory);
    const QByteArray exe = QFile::encodeName(executable);

    // The pipe is close-on-exec. A successful execve closes the child's write end, so the parent's
    // read sees end of file. A failure writes errno into the pipe instead.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));

    winsize size{};
    // Sizes are clamped to at least one cell and to non-negative pixels.
    size.ws_col = (unsigned short)std::max(1, columns);
    size.ws_row = (unsigned short)std::max(1, rows);
    size.ws_xpixel = (unsigned short)std::max(0, pixelWidth);
    size.ws_ypixel = (unsigned short)std::max(0, pixelHeight);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        const int err = errno;
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return std::unexpected(QString::fromLocal8Bit(std::strerror(err)));
    }
    // In the child, the signal mask is cleared and every handler is reset to default, because
    // blocked and ignored signals would otherwise carry over into the new program.
    if (pid == 0) {
        ::close(errorPipe[0]);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &dfl, nullptr);
        }
        // Descriptor 0 is the pty slave here. IUTF8 lets the line discipline erase whole UTF-8
        // characters, and the erase character is set to DEL.
        termios tio{};
        if (::tcgetattr(0, &tio) == 0) {
            tio.c_iflag |= IUTF8;
            tio.c_cc[VERASE] = 0x7f;
            ::tcsetattr(0, TCSANOW, &tio);
        }
        closeDescriptorsFrom3Except(errorPipe[1]);
        // A chdir failure is reported the same way as an exec failure, with exit status 127.
        if (!cwd.isEmpty() && ::chdir(cwd.constData()) != 0) {
            const int err = errno;
            [[maybe_unused]] auto n = ::write(errorPipe[1], &err, sizeof err);
            ::_exit(127);
        }
        ::execve(exe.constData(), argv.data(), childEnv);
        const int err = errno;
        [[maybe_unused]] auto n = ::write(errorPipe[1], &err, sizeof err);
        ::_exit(127);
    }

    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::close(errorPipe[1]);
    // Blocks until the child either execs, which gives end of file and got 0, or writes its errno,
    // which gives got equal to sizeof childErr. This works only because the parent's write end was
    // closed just above.
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    // On failure the child has already exited, so it is reaped at once. The message names the
    // working directory when that is not a directory, and otherwise the executable.
    if (got == sizeof childErr) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        const QString reason = QString::fromLocal8Bit(std::strerror(childErr));
        if (!cwd.isEmpty() && !QFileInfo(workingDirectory).isDir())
            return std::unexpected(QStringLiteral("%1: %2").arg(workingDirectory, reason));
        return std::unexpected(QStringLiteral("%1: %2").arg(executable, reason));
    }

    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The master was made non-blocking just above, so runFor and flushPending stop at EAGAIN
    // instead of stalling the event loop.
    m_master = master;
    m_pid = pid;
    // The shell leads its own session, so its process group id is its pid.
    ChildProcessGroups::add(pid);
    m_exited = false;
    m_terminated = false;

    m_readNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { outputReady(); });

    // The exit is detected through a pidfd notifier when one is available, and otherwise through a
    // waitpid poll every 50 ms.
    m_pidfd = openPidfd(pid);
    if (m_pidfd >= 0) {
        m_exitNotifier = std::make_unique<QSocketNotifier>(m_pidfd, QSocketNotifier::Read);
        connect(m_exitNotifier.get(), &QSocketNotifier::activated, this, [this] { reap(); });
    } else {
        m_exitPoll = new QTimer(this);
        connect(m_exitPoll, &QTimer::timeout, this, [this] { reap(); });
        m_exitPoll->start(50);
    }
    return {};
}

void PtyProcess::pause()
{
    // Withdraws both the notifier and any queued slice. resume() re-enqueues, and runFor turns the
    // notifier back on when it reaches EAGAIN.
    m_paused = true;
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    readScheduler().remove(this);
}

void PtyProcess::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    // Reads until the pty is empty, then the notifier takes over again.
    if (m_master >= 0 || m_exitPending)
        readScheduler().enqueue(this);
}

void PtyProcess::outputReady()
{
    // The notifier stays off while the pty waits for its share of a slice.
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    // The actual reading happens later, in runFor, when the scheduler hands out this pty's share
    // of the slice.
    readScheduler().enqueue(this);
}

bool PtyProcess::runFor(qint64 budgetNs)
{
    // With the master closed, only a pending exit can remain to deliver.
    if (m_master < 0) {
        if (m_exitPending)
            finish();
        return false;
    }
    if (m_paused)
        return false;
    QElapsedTimer clock;
    clock.start();
    // The QPointer detects the output handler deleting this object.
    const QPointer<PtyProcess> alive(this);
    while (true) {
        // For example, with 2 ms left and a measured 0.05 bytes/ns, the read asks for 100000
        // bytes, clamped to 65536; before any measurement it asks for 4096.
        const qint64 left = budgetNs - clock.nsecsElapsed();
        if (left <= 0)
            return true;
        // Read what the handler can take in the time left, judged by its recent speed.
        const qsizetype want = m_bytesPerNs > 0
            ? std::clamp(qsizetype(m_bytesPerNs * double(left)), minReadBytes, maxReadBytes)
            : minReadBytes * 4;
        // The buffer grows straight to the maximum the first time, so later reads never reallocate
        // it.
        if (m_readBuffer.size() < want)
            m_readBuffer.resize(maxReadBytes);
        const ssize_t n = ::read(m_master, m_readBuffer.data(), size_t(want));
        if (n > 0) {
            const qint64 before = clock.nsecsElapsed();
            if (m_onOutput)
                m_onOutput(QByteArray(m_readBuffer.constData(), n));
            // The handler may have terminated the process or deleted its owner.
            if (!alive)
                return false;
            if (m_master < 0) {
                if (m_exitPending)
                    finish();
                return false;
            }
            if (m_paused)
                return false; // resume() puts it back in line
            // Handler time is floored at 1 µs, so a near-instant handler cannot produce a huge
            // rate. The rate is smoothed 70/30 toward the newest sample. For example, 4096 bytes
            // in 80 µs gives 0.0512 bytes/ns.
            const qint64 spent = std::max<qint64>(1000, clock.nsecsElapsed() - before);
            const double rate = double(n) / double(spent);
            m_bytesPerNs = m_bytesPerNs > 0 ? 0.7 * m_bytesPerNs + 0.3 * rate : rate;
            // Stops once the scheduler says this pty has had its share, even when budget is left.
            if (readScheduler().shouldYield())
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pty is drained for now, so the notifier is turned back on to wake this object for
        // new output.
        if (n < 0 && errno == EAGAIN) {
            if (m_readNotifier)
                m_readNotifier->setEnabled(true);
        } else if (m_readNotifier) {
            // EIO or end of file: every slave descriptor is closed.
            m_readNotifier->setEnabled(false);
        }
        // An exit that reap() recorded is delivered only now that the pty has been read dry.
        if (m_exitPending)
            finish();
        return false;
    }
}

void PtyProcess::write(const QByteArray& bytes)
{
    if (m_master < 0 || bytes.isEmpty())
        return;
    // Bytes are queued first, so whatever a partial write leaves behind stays in order ahead of
    // later writes.
    m_pending.append(bytes);
    flushPending();
}

// Writes as much of m_pending as the pty accepts. On EAGAIN it arms a write notifier that calls
// back here, and it disables that notifier once the queue is empty.
void PtyProcess::flushPending()
{
    while (!m_pending.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_pending.constData(), size_t(m_pending.size()));
        if (n > 0) {
            m_pending.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!m_writeNotifier) {
                m_writeNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Write);
                connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, [this] { flushPending(); });
            }
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_pending.clear(); // the other side is gone
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

// TIOCSWINSZ also makes the kernel send SIGWINCH to the pty's foreground process group.
void PtyProcess::resize(int columns, int rows, int pixelWidth, int pixelHeight)
{
    if (m_master < 0)
        return;
    winsize size{};
    size.ws_col = (unsigned short)std::max(1, columns);
    size.ws_row = (unsigned short)std::max(1, rows);
    size.ws_xpixel = (unsigned short)std::max(0, pixelWidth);
    size.ws_ypixel = (unsigned short)std::max(0, pixelHeight);
    ::ioctl(m_master, TIOCSWINSZ, &size);
}

// m_terminated is set before signalling, so reap() reports a signal death without an exit code.
// The master is closed first, so no further output is read.
void PtyProcess::terminate()
{
    if (m_pid <= 0 || m_terminated)
        return;
    m_terminated = true;
    closeMaster();
    if (m_exited)
        return;
    ::kill(-pid_t(m_pid), SIGTERM);
    ::kill(pid_t(m_pid), SIGTERM);
    // The timer is tied to this object, so destroying the object cancels it; OrphanReaper then
    // does the kill instead.
    QTimer::singleShot(killGraceMs, this, [this] {
        if (!m_exited) {
            ::kill(-pid_t(m_pid), SIGKILL);
            ::kill(pid_t(m_pid), SIGKILL);
        }
    });
}

void PtyProcess::closeMaster()
{
    retire(m_readNotifier);
    retire(m_writeNotifier);
    // Queued input is dropped because there is no longer anywhere to write it.
    m_pending.clear();
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
}

// Called from the pidfd notifier or the poll timer. r == 0 means the child is still running, and
// the watchers stay armed.
void PtyProcess::reap()
{
    if (m_exited || m_pid <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return;
    m_exited = true;
    ChildProcessGroups::remove(m_pid);
    retire(m_exitNotifier);
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
        m_pidfd = -1;
    }
    if (m_exitPoll) {
        m_exitPoll->stop();
        m_exitPoll->deleteLater();
        m_exitPoll = nullptr;
    }
    // A normal exit gives its status, and a signal death gives 128 plus the signal number, so
    // SIGKILL gives 137. After terminate(), a signal death reports no code. A waitpid error such
    // as ECHILD also reports no code.
    m_exitHasCode = false;
    m_exitCode = 0;
    if (r == pid_t(m_pid)) {
        if (WIFEXITED(status)) {
            m_exitHasCode = true;
            m_exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status) && !m_terminated) {
            // Killed by something other than us: report it as a shell would.
            m_exitHasCode = true;
            m_exitCode = 128 + WTERMSIG(status);
        }
    }
    // Output written before the exit is delivered before the exit itself:
    // the exit waits until the reader has caught up with the pty.
    m_exitPending = true;
    // With the master already closed there is nothing left to read, so the exit goes out at once.
    if (m_master < 0) {
        finish();
        return;
    }
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    // A paused pty keeps the exit pending until resume() lets the reader drain the pty.
    if (!m_paused)
        readScheduler().enqueue(this);
}

// The pending flag is cleared before the handler runs, and the handler may delete this object.
void PtyProcess::finish()
{
    m_exitPending = false;
    if (m_onFinished)
        m_onFinished(m_exitHasCode, m_exitCode);
}
