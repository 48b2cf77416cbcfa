#include "platform/StreamingProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QProcess>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

LineBuffer::LineBuffer(std::function<void(const QString&)> onLine, qsizetype maxLine, std::function<void()> onTooLong)
    : m_onLine(std::move(onLine))
    , m_maxLine(maxLine)
    , m_onTooLong(std::move(onTooLong))
{
}

bool LineBuffer::decodeStrict(const QByteArray& bytes, QString* out)
{
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString s = dec(bytes);
    if (dec.hasError()) return false;
    *out = std::move(s);
    return true;
}

void LineBuffer::deliver(const QByteArray& bytes)
{
    QString line;
    if (decodeStrict(bytes, &line) && m_onLine) m_onLine(line);
}

void LineBuffer::tooLong()
{
    m_tooLong = true;
    m_data = QByteArray();
    if (auto onTooLong = std::exchange(m_onTooLong, {})) onTooLong();
}

void LineBuffer::hold(const char* bytes, qsizetype size)
{
    // A long line grows in place up to the bound: moved as it doubled, it
    // would be held twice for a moment. Only the pages written are resident.
    constexpr qsizetype kReserveFrom = qsizetype(1) << 20;
    if (m_maxLine > 0 && m_data.size() + size > kReserveFrom && m_data.capacity() < m_maxLine)
        m_data.reserve(m_maxLine);
    m_data.append(bytes, size);
}

void LineBuffer::append(const QByteArray& chunk)
{
    QMutexLocker lock(&m_lock);
    if (m_tooLong) return;
    // Only the new bytes are searched: what is held has no newline. A line
    // is checked against the bound before any more of it is held.
    qsizetype from = 0;
    while (from < chunk.size()) {
        const qsizetype nl = chunk.indexOf('\n', from);
        const qsizetype end = nl < 0 ? chunk.size() : nl;
        if (m_maxLine > 0 && m_data.size() + (end - from) > m_maxLine) return tooLong();
        if (nl < 0) return hold(chunk.constData() + from, end - from);
        if (m_data.isEmpty()) {
            deliver(QByteArray::fromRawData(chunk.constData() + from, end - from));
        } else {
            hold(chunk.constData() + from, end - from);
            deliver(std::exchange(m_data, QByteArray()));
        }
        from = nl + 1;
    }
}

void LineBuffer::flush()
{
    QMutexLocker lock(&m_lock);
    if (m_data.isEmpty()) return;
    const QByteArray rest = std::exchange(m_data, QByteArray());
    deliver(rest);
}

namespace {

// The processes the child started itself, each held by a pidfd so that a
// later signal cannot reach another process that took the number. A child
// may have left the group (a sandbox's init in a session of its own), and
// one whose parent is gone never hears of it.
std::vector<int> childrenOf(qint64 pid)
{
    std::vector<int> out;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + u'/' + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& number : file.readAll().split(' ')) {
            bool ok = false;
            const int child = number.trimmed().toInt(&ok);
            if (!ok || child <= 0) continue;
            const int fd = int(::syscall(SYS_pidfd_open, child, 0));
            if (fd >= 0) out.push_back(fd);
        }
    }
    return out;
}

void killAndClose(const std::vector<int>& pidfds)
{
    for (const int fd : pidfds) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
}

// False once the process of the pidfd has ended (a zombie included).
bool running(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// What a group reaper's SIGKILL reaches at its time.
struct ReapTargets {
    // Pidfds of the group's children, taken over.
    std::vector<int> children;
    // The group pgid as a whole.
    bool group = true;
    // A pidfd of the group's leader, taken over: as long as it runs, its
    // children are looked up again then (one started after the cancel).
    int leader = -1;
};

// One thread that sends the delayed SIGKILLs of cancelled groups.
class GroupReaper {
public:
    ~GroupReaper()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // After delayMs, the targets in group pgid get SIGKILL.
    void schedule(qint64 pgid, int delayMs, ReapTargets targets = {})
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable()) m_thread = std::thread([this] { loop(); });
        m_due.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                      Due{pgid, std::move(targets)});
        m_wake.notify_all();
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            if (m_due.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto next = m_due.begin();
            if (std::chrono::steady_clock::now() < next->first) {
                m_wake.wait_until(lock, next->first);
                continue;
            }
            Due due = std::move(next->second);
            m_due.erase(next);
            ReapTargets& t = due.targets;
            if (t.leader >= 0) {
                // The number names the leader only while it runs.
                if (running(t.leader)) {
                    std::vector<int> late = childrenOf(due.pgid);
                    if (running(t.leader)) t.children.insert(t.children.end(), late.begin(), late.end());
                    else
                        for (const int fd : late) ::close(fd);
                }
                ::close(t.leader);
            }
            // Still a member left (a child that ignored SIGTERM, or a grandchild).
            if (t.group && ::kill(-pid_t(due.pgid), 0) == 0) ::kill(-pid_t(due.pgid), SIGKILL);
            killAndClose(t.children);
        }
    }

    struct Due {
        qint64 pgid;
        ReapTargets targets;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, Due> m_due;
    std::thread m_thread;
    bool m_stop = false;
};

GroupReaper& reaper()
{
    static GroupReaper r;
    return r;
}

} // namespace

namespace {
// A child with a lifeline ends its own within a few seconds; the group's
// SIGKILL must not come first, or the exit is seen before all of it ended.
constexpr int kLifelineLastResortMs = 15000;
// The job relay gives its program 2 s after SIGTERM, then kills the rest and
// exits. A relay the job itself stopped (SIGSTOP, a ptrace) does neither:
// after this long the child's own children go, under bwrap the process
// namespace's first process, and with it every process in the namespace.
constexpr int kLifelineGraceMs = 2500;
} // namespace

void StreamingProcessHandle::closeLifeline()
{
    const int fd = m_lifeline.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void StreamingProcessHandle::cancel()
{
    const qint64 pid = m_pid.load();
    if (pid <= 0) return;
    if (m_cancelled.exchange(true)) return;
    // Taken before the signal: once the child is gone its children are no
    // longer to be found.
    std::vector<int> children = childrenOf(pid);
    if (m_hasLifeline) {
        // A SIGTERM would end the child before what it runs has ended.
        closeLifeline();
        const int leader = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
        reaper().schedule(pid, kLifelineGraceMs, {.children = std::move(children), .group = false, .leader = leader});
        reaper().schedule(pid, std::max(m_killGraceMs, kLifelineLastResortMs));
        return;
    }
    ::kill(-pid_t(pid), SIGTERM);
    reaper().schedule(pid, m_killGraceMs, {.children = std::move(children)});
}

// Owns the QProcess of one run; deletes itself after reporting the exit. When
// the application goes away first, the group is killed.
class StreamingProcessJob : public QObject {
public:
    StreamingProcessJob(std::shared_ptr<StreamingProcessHandle> handle, std::function<void(const QString&)> onLine,
                        std::function<void(int)> onExit, StreamingProcess::LineBound bound,
                        StreamingProcess::ErrorCapture errors)
        : m_handle(std::move(handle))
        , m_buffer(std::move(onLine), bound.maxLine,
                   [this, onTooLong = std::move(bound.onTooLong)] {
                       if (onTooLong) onTooLong();
                       // Read at the exit, it ends nothing any more.
                       if (!m_done) m_handle->cancel();
                   })
        , m_onExit(std::move(onExit))
        , m_errors(std::move(errors))
    {
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { readAvailable(); });
        if (m_errors.maxBytes > 0)
            connect(&m_process, &QProcess::readyReadStandardError, this, [this] { readErrors(); });
        connect(&m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            exited(status == QProcess::CrashExit ? 128 + code : code);
        });
    }

    ~StreamingProcessJob() override
    {
        m_process.disconnect(this);
        m_handle->closeLifeline();
        const qint64 pid = m_handle->m_pid.exchange(0);
        if (pid <= 0) return;
        const std::vector<int> children = childrenOf(pid);
        ::kill(-pid_t(pid), SIGKILL);
        killAndClose(children);
    }

    QProcess m_process;

    // The child's standard input end of a new lifeline, -1 when no pipe can
    // be made. Both ends close on exec: the child gets its end as a copy.
    int makeLifeline()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        m_handle->m_lifeline.store(fds[1]);
        m_handle->m_hasLifeline = true;
        return fds[0];
    }

    void dropLifeline() { m_handle->closeLifeline(); }

    bool launch()
    {
        m_process.start();
        if (!m_process.waitForStarted(-1)) return false;
        m_handle->m_pid.store(m_process.processId());
        return true;
    }

private:
    void readAvailable()
    {
        const QByteArray chunk = m_process.readAllStandardOutput();
        if (!chunk.isEmpty()) m_buffer.append(chunk);
    }

    // Read whole, so that a child that writes much there cannot stall.
    void readErrors()
    {
        const QByteArray chunk = m_process.readAllStandardError();
        const qsizetype room = m_errors.maxBytes - m_errorText.size();
        if (room > 0) m_errorText += chunk.left(room);
    }

    void exited(int code)
    {
        if (m_done) return;
        m_done = true;
        // Output still in the pipe comes before the exit, or a last line is lost.
        readAvailable();
        m_buffer.flush();
        m_handle->closeLifeline();
        m_handle->m_pid.store(0);
        if (m_errors.maxBytes > 0) {
            readErrors();
            if (m_errors.onText) m_errors.onText(m_errorText);
        }
        if (m_onExit) m_onExit(code);
        deleteLater();
    }

    std::shared_ptr<StreamingProcessHandle> m_handle;
    LineBuffer m_buffer;
    std::function<void(int)> m_onExit;
    StreamingProcess::ErrorCapture m_errors;
    QByteArray m_errorText;
    bool m_done = false;
};

std::shared_ptr<StreamingProcessHandle> StreamingProcess::start(const QString& program, const QStringList& arguments,
                                                                const QString& workingDirectory,
                                                                const QProcessEnvironment& environment,
                                                                std::function<void(const QString&)> onLine,
                                                                std::function<void(int)> onExit, int killGraceMs,
                                                                std::optional<mode_t> umask, Lifeline lifeline,
                                                                LineBound bound, int inherited, ErrorCapture errors)
{
    auto handle = std::make_shared<StreamingProcessHandle>(killGraceMs);
    const bool readErrors = errors.maxBytes > 0;
    auto* job = new StreamingProcessJob(handle, std::move(onLine), onExit, std::move(bound), std::move(errors));
    QProcess& p = job->m_process;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setWorkingDirectory(workingDirectory);
    p.setProcessEnvironment(environment);
    p.setStandardInputFile(QProcess::nullDevice());
    if (!readErrors) p.setStandardErrorFile(QProcess::nullDevice());
    const int lifelineEnd = lifeline == Lifeline::Pipe ? job->makeLifeline() : -1;
    const pid_t parent = ::getpid();
    // Qt has set up the standard channels before the modifier runs.
    p.setChildProcessModifier([umask, lifelineEnd, parent, inherited] {
        ::setpgid(0, 0);
        if (inherited >= 0) ::fcntl(inherited, F_SETFD, 0);
        if (umask) ::umask(*umask & 0777);
        if (lifelineEnd >= 0) {
            ::dup2(lifelineEnd, STDIN_FILENO);
            // A second guard beside the lifeline; an application already
            // gone by now would never send it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
    });
    const bool launched = (lifeline == Lifeline::None || lifelineEnd >= 0) && job->launch();
    if (lifelineEnd >= 0) ::close(lifelineEnd);
    if (!launched) {
        job->dropLifeline();
        job->m_process.disconnect(job);
        delete job;
        if (onExit) onExit(127);
        return handle;
    }
    // Jobs still running when the application object goes are ended with it.
    auto* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) job->setParent(app);
    return handle;
}
