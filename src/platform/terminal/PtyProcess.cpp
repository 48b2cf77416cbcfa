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
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int killGraceMs = 3000;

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
        static auto* reaper = new OrphanReaper(QCoreApplication::instance());
        return *reaper;
    }

    void adopt(pid_t pid, int pidfd)
    {
        if (tryReap(pid)) {
            if (pidfd >= 0)
                ::close(pidfd);
            return;
        }
        if (pidfd >= 0) {
            auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, this);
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
        QTimer::singleShot(killGraceMs, this, [pid] {
            // Only signal a child we have not reaped: its pid cannot be reused before that.
            siginfo_t info{};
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
        const bool gone = r == pid || (r < 0 && errno == ECHILD);
        if (gone)
            ChildProcessGroups::remove(pid);
        return gone;
    }
};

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

constexpr qsizetype minReadBytes = 1024;
// A paint waits for the chunk the parser is on: bigger chunks make that wait longer.
constexpr qsizetype maxReadBytes = 16384;
// Each pty with output gets at least this much of a slice, however many there are.
constexpr qint64 minShareNs = 500'000;

// All ptys with output waiting share one slice per turn of the event loop.
SliceRoundRobin& readScheduler()
{
    static auto* scheduler = new SliceRoundRobin(PtyProcess::sliceNs, minShareNs, QCoreApplication::instance());
    return *scheduler;
}

void signalFd(int fd)
{
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void clearFd(int fd)
{
    std::uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

} // namespace

// Reads the pty master on its own thread into a bounded queue. The main
// thread takes the bytes in order; the reader tells it through notifyFd when
// the queue stops being empty, when it found the pty empty after
// requestCatchUp(), and when the pty ended. The master stays the main
// thread's: it closes it only after the reader is joined.
struct PtyProcess::Reader {
    static constexpr qsizetype readBytes = maxReadBytes;

    Reader()
        : notifyFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Reader()
    {
        stop();
        if (notifyFd >= 0)
            ::close(notifyFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool valid() const { return notifyFd >= 0 && wakeFd >= 0; }

    void start(int fd)
    {
        master = fd;
        thread = std::thread([this] { run(); });
        ::pthread_setname_np(thread.native_handle(), "pty reader");
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        signalFd(wakeFd);
        thread.join();
    }

    void setPaused(bool paused)
    {
        {
            const std::lock_guard lock(mutex);
            this->paused = paused;
        }
        if (!paused)
            signalFd(wakeFd);
    }

    void requestCatchUp()
    {
        {
            const std::lock_guard lock(mutex);
            if (ended)
                return;
            wantCatchUp = true;
            caughtUp = false;
        }
        signalFd(wakeFd);
    }

    struct Taken {
        QByteArray bytes;
        bool ended = false; // nothing more will come
        bool caughtUp = false; // the pty was empty after requestCatchUp()
    };

    // Up to want bytes from the front of the queue.
    Taken take(qsizetype want)
    {
        Taken out;
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            while (!queue.empty() && out.bytes.size() < want) {
                QByteArray& front = queue.front();
                const qsizetype avail = front.size() - frontOffset;
                const qsizetype n = std::min(avail, want - out.bytes.size());
                queued -= n;
                if (n < avail) {
                    out.bytes.append(front.constData() + frontOffset, n);
                    frontOffset += n;
                    break;
                }
                if (out.bytes.isEmpty() && frontOffset == 0)
                    out.bytes = std::move(front);
                else
                    out.bytes.append(front.constData() + frontOffset, n);
                queue.pop_front();
                frontOffset = 0;
            }
            out.ended = ended;
            out.caughtUp = caughtUp;
            if (waitingForRoom && queued <= maxQueuedBytes / 2) {
                waitingForRoom = false;
                wake = true;
            }
        }
        if (wake)
            signalFd(wakeFd);
        return out;
    }

    void run()
    {
        std::vector<char> buffer(static_cast<size_t>(readBytes));
        while (true) {
            bool mayRead = false;
            {
                const std::lock_guard lock(mutex);
                if (stopping)
                    return;
                mayRead = !paused && queued < maxQueuedBytes;
                waitingForRoom = !paused && !mayRead;
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {mayRead ? master : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                finish(0, true, false);
                return;
            }
            if (fds[0].revents & POLLIN)
                clearFd(wakeFd);
            if (!mayRead)
                continue;
            // A nonblocking read even when only woken: a catch-up request needs the pty's EAGAIN.
            qsizetype got = 0;
            bool empty = false;
            bool end = false;
            while (got < readBytes) {
                const ssize_t n = ::read(master, buffer.data() + got, size_t(readBytes - got));
                if (n > 0) {
                    got += n;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno == EAGAIN)
                    empty = true;
                else
                    end = true; // EIO or end of file: every slave descriptor is closed
                break;
            }
            if (!finish(got, end, empty, buffer.data()))
                return;
        }
    }

    // Queues what was read and tells the main thread what changed; false once the pty ended.
    bool finish(qsizetype got, bool end, bool empty, const char* data = nullptr)
    {
        bool notify = false;
        {
            const std::lock_guard lock(mutex);
            if (got > 0) {
                notify = queue.empty();
                queue.emplace_back(data, got);
                queued += got;
            }
            if (end) {
                ended = true;
                notify = true;
            } else if (empty && wantCatchUp) {
                wantCatchUp = false;
                caughtUp = true;
                notify = true;
            }
        }
        if (notify)
            signalFd(notifyFd);
        return !end;
    }

    const int notifyFd;
    const int wakeFd;
    int master = -1;
    std::thread thread;
    std::mutex mutex;
    std::deque<QByteArray> queue;
    qsizetype frontOffset = 0;
    qsizetype queued = 0;
    bool paused = false;
    bool stopping = false;
    bool waitingForRoom = false;
    bool wantCatchUp = false;
    bool caughtUp = false;
    bool ended = false;
};

PtyProcess::PtyProcess(QObject* parent)
    : QObject(parent)
{
}

PtyProcess::~PtyProcess()
{
    readScheduler().remove(this);
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_exitNotifier.reset();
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
    if (m_pid > 0)
        return std::unexpected(QStringLiteral("A process was already started in this terminal."));
    const QString executable = findExecutable(program, environment);
    if (executable.isEmpty())
        return std::unexpected(QStringLiteral("%1: command not found").arg(program));

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<QByteArray> argStore;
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
    char** childEnv = environment.isEmpty() ? environ : envp.data();

    const QByteArray cwd = QFile::encodeName(workingDirectory);
    const QByteArray exe = QFile::encodeName(executable);

    auto reader = std::make_unique<Reader>();
    if (!reader->valid())
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));

    winsize size{};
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
        termios tio{};
        if (::tcgetattr(0, &tio) == 0) {
            tio.c_iflag |= IUTF8;
            tio.c_cc[VERASE] = 0x7f;
            ::tcsetattr(0, TCSANOW, &tio);
        }
        closeDescriptorsFrom3Except(errorPipe[1]);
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
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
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
    m_master = master;
    m_pid = pid;
    // The shell leads its own session, so its process group id is its pid.
    ChildProcessGroups::add(pid);
    m_exited = false;
    m_terminated = false;

    m_reader = std::move(reader);
    m_readNotifier = std::make_unique<QSocketNotifier>(m_reader->notifyFd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { outputReady(); });
    m_reader->start(m_master);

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
    m_paused = true;
    if (m_reader)
        m_reader->setPaused(true);
    readScheduler().remove(this);
}

void PtyProcess::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    if (m_reader)
        m_reader->setPaused(false);
    // Delivers what was read ahead; the reader's notice takes over once that is done.
    if (m_master >= 0 || m_exitPending)
        readScheduler().enqueue(this);
}

void PtyProcess::outputReady()
{
    if (m_reader)
        clearFd(m_reader->notifyFd);
    if (!m_paused)
        readScheduler().enqueue(this);
}

bool PtyProcess::runFor(qint64 budgetNs)
{
    if (m_master < 0) {
        if (m_exitPending)
            finish();
        return false;
    }
    if (m_paused)
        return false;
    QElapsedTimer clock;
    clock.start();
    const QPointer<PtyProcess> alive(this);
    while (true) {
        const qint64 left = budgetNs - clock.nsecsElapsed();
        if (left <= 0)
            return true;
        // Take what the handler can handle in the time left, judged by its recent speed.
        const qsizetype want = m_bytesPerNs > 0
            ? std::clamp(qsizetype(m_bytesPerNs * double(left)), minReadBytes, maxReadBytes)
            : minReadBytes * 4;
        Reader::Taken taken = m_reader->take(want);
        const qsizetype n = taken.bytes.size();
        if (n == 0) {
            // The exit waits until the reader has caught up with the pty.
            if (m_exitPending && (taken.ended || taken.caughtUp))
                finish();
            return false;
        }
        const qint64 before = clock.nsecsElapsed();
        if (m_onOutput)
            m_onOutput(taken.bytes);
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
        const qint64 spent = std::max<qint64>(1000, clock.nsecsElapsed() - before);
        const double rate = double(n) / double(spent);
        m_bytesPerNs = m_bytesPerNs > 0 ? 0.7 * m_bytesPerNs + 0.3 * rate : rate;
        if (readScheduler().shouldYield())
            return true;
    }
}

void PtyProcess::write(const QByteArray& bytes)
{
    if (m_master < 0 || bytes.isEmpty())
        return;
    m_pending.append(bytes);
    flushPending();
}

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
    m_pending.clear();
    // Joined before the master closes: its number could be reused at once.
    m_reader.reset();
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
}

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
    if (m_master < 0) {
        finish();
        return;
    }
    m_reader->requestCatchUp();
    if (!m_paused)
        readScheduler().enqueue(this);
}

void PtyProcess::finish()
{
    m_exitPending = false;
    if (m_onFinished)
        m_onFinished(m_exitHasCode, m_exitCode);
}
