#include "platform/CommandRunnerThread.h"

#include "platform/ChildProcessGroups.h"
#include "platform/ShellEnvironment.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A cancelled run's group gets this long after SIGTERM before SIGKILL.
constexpr auto kCancelGrace = 3s;
// How often a group that outlived its run is checked until it is gone.
constexpr auto kGoneCheck = 1s;

CommandResult refused(const QString& why) { return CommandResult{-1, QString(), why}; }

bool groupExists(qint64 pgid) { return ChildProcessGroups::isAlive(pgid); }

// Keeps a group registered until nothing of it is left, so the quit step
// still ends what a finished run left behind; then forgets it, before its id
// can be reused by someone else's group.
void forgetWhenGone(QObject* host, qint64 pgid)
{
    if (!groupExists(pgid)) {
        ChildProcessGroups::remove(pgid);
        return;
    }
    auto* timer = new QTimer(host);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, pgid] {
        if (groupExists(pgid)) return;
        ChildProcessGroups::remove(pgid);
        timer->deleteLater();
    });
    timer->start(kGoneCheck);
}

class Run : public QObject {
public:
    using Promise = std::shared_ptr<QPromise<CommandResult>>;

    Run(QString program, QStringList arguments, RunOptions options, Promise promise, QObject* host)
        : QObject(host), m_program(std::move(program)), m_arguments(std::move(arguments)),
          m_options(std::move(options)), m_promise(std::move(promise))
    {
    }

    ~Run() override
    {
        // The runner is stopping with this run unfinished: end its group and
        // hand back what was read.
        if (!m_settled) {
            if (m_pgid > 0) ::kill(-pid_t(m_pgid), SIGKILL);
            settle(-1, QStringLiteral("The run was ended because the application is quitting."));
        }
        closePipe(m_out);
        closePipe(m_err);
    }

    void begin()
    {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (!m_options.mergeChannels && ::pipe2(err, O_CLOEXEC) != 0)) {
            const QString why = QString::fromLocal8Bit(::strerror(errno));
            for (int fd : {out[0], out[1], err[0], err[1]})
                if (fd >= 0) ::close(fd);
            finishEarly(refused(QStringLiteral("Cannot make a pipe: ") + why));
            return;
        }
        const int outWrite = out[1];
        const int errWrite = m_options.mergeChannels ? out[1] : err[1];
        openPipe(m_out, out[0]);
        if (!m_options.mergeChannels) openPipe(m_err, err[0]);

        m_process = new QProcess(this);
        m_process->setProgram(m_program);
        m_process->setArguments(m_arguments);
        m_process->setProcessEnvironment(m_options.environment ? *m_options.environment : ShellEnvironment::enriched());
        if (!m_options.workingDirectory.isEmpty()) m_process->setWorkingDirectory(m_options.workingDirectory);
        if (m_options.standardInput.isEmpty()) m_process->setStandardInputFile(QProcess::nullDevice());
        // The pipes are ours, not the QProcess's: it stops reading when the
        // child exits, and output of what the child left behind would be lost.
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(QProcess::nullDevice());
        // The runner's thread forks the child and lives as long as the
        // application, so the parent-death signal comes when the application
        // ends, never earlier.
        const bool endsWithApplication = m_options.endsWithApplication;
        const pid_t parent = ::getpid();
        m_process->setChildProcessModifier([outWrite, errWrite, endsWithApplication, parent] {
            ::setpgid(0, 0);
            if (endsWithApplication) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The application ended before the signal was armed.
                if (::getppid() != parent) ::_exit(127);
            }
            ::dup2(outWrite, STDOUT_FILENO);
            ::dup2(errWrite, STDERR_FILENO);
        });
        connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart && !m_started) finishEarly(refused(m_process->errorString()));
        });
        connect(m_process, &QProcess::started, this, [this] {
            m_started = true;
            noteGroup();
        });
        connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) { onExited(code); });
        watchCancel();
        m_process->start();
        ::close(outWrite);
        if (errWrite != outWrite) ::close(errWrite);
        if (m_settled) return;
        noteGroup();
        if (!m_options.standardInput.isEmpty()) {
            // QProcess writes it as the pipe takes it, without blocking this
            // thread, and closes the pipe after the last byte.
            m_process->write(std::exchange(m_options.standardInput, {}));
            m_process->closeWriteChannel();
        }
        if (m_options.timeoutMs >= 0) {
            QTimer::singleShot(m_options.timeoutMs, this, [this] {
                if (m_exited || m_pgid <= 0) return;
                m_timedOut = true;
                ::kill(-pid_t(m_pgid), SIGKILL);
            });
        }
    }

private:
    struct Pipe {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        QByteArray data;
    };

    void openPipe(Pipe& pipe, int fd)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        pipe.fd = fd;
        pipe.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(pipe.notifier, &QSocketNotifier::activated, this, [this, &pipe] {
            drain(pipe);
            maybeSettle();
        });
    }

    // Reads what is there; closes the pipe at its end.
    void drain(Pipe& pipe)
    {
        char buffer[65536];
        while (pipe.fd >= 0) {
            const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (&pipe != &m_out || m_options.keepStandardOutput) pipe.data.append(buffer, n);
                if (m_options.onPiece) m_options.onPiece(QByteArray(buffer, n), &pipe == &m_err);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closePipe(pipe);
        }
    }

    void closePipe(Pipe& pipe)
    {
        if (pipe.notifier) {
            pipe.notifier->setEnabled(false);
            delete pipe.notifier;
            pipe.notifier = nullptr;
        }
        if (pipe.fd >= 0) ::close(pipe.fd);
        pipe.fd = -1;
    }

    // The child leads its own group, whose id is its process id.
    void noteGroup()
    {
        if (m_pgid > 0 || !m_process || m_process->processId() <= 0) return;
        m_pgid = m_process->processId();
        ChildProcessGroups::add(m_pgid);
        if (m_cancelled) endGroup();
    }

    void watchCancel()
    {
        auto* watcher = new QFutureWatcher<CommandResult>(this);
        connect(watcher, &QFutureWatcherBase::canceled, this, [this] {
            if (m_cancelled) return;
            m_cancelled = true;
            endGroup();
        });
        watcher->setFuture(m_promise->future());
    }

    // Politely, then for good; the group stays registered until it is gone.
    void endGroup()
    {
        if (m_pgid <= 0 || m_groupHandedOver) return;
        m_groupHandedOver = true;
        const qint64 pgid = m_pgid;
        ::kill(-pid_t(pgid), SIGTERM);
        QObject* host = parent();
        QTimer::singleShot(kCancelGrace, host, [host, pgid] {
            if (groupExists(pgid)) ::kill(-pid_t(pgid), SIGKILL);
            forgetWhenGone(host, pgid);
        });
    }

    void onExited(int code)
    {
        m_exited = true;
        m_code = code;
        drain(m_out);
        drain(m_err);
        if (m_out.fd >= 0 || m_err.fd >= 0) {
            // Something the child left behind holds a pipe: wait for it, but
            // not for ever.
            QTimer::singleShot(m_options.lingerMs, this, [this] {
                drain(m_out);
                drain(m_err);
                closePipe(m_out);
                closePipe(m_err);
                maybeSettle();
            });
        }
        maybeSettle();
    }

    void maybeSettle()
    {
        if (m_settled || !m_exited || m_out.fd >= 0 || m_err.fd >= 0) return;
        QString note;
        if (m_timedOut && m_options.timeoutNote)
            note = QStringLiteral("Timed out after %1 s.").arg(QString::number(m_options.timeoutMs / 1000.0));
        settle(m_timedOut ? -1 : m_code, note);
        if (m_pgid > 0 && !m_groupHandedOver) {
            m_groupHandedOver = true;
            forgetWhenGone(parent(), m_pgid);
        }
        deleteLater();
    }

    void finishEarly(const CommandResult& result)
    {
        if (m_settled) return;
        if (m_pgid > 0 && !m_groupHandedOver) {
            m_groupHandedOver = true;
            forgetWhenGone(parent(), m_pgid);
        }
        closePipe(m_out);
        closePipe(m_err);
        if (m_options.onOutput) m_options.onOutput(QByteArray());
        m_settled = true;
        m_promise->addResult(result);
        m_promise->finish();
        deleteLater();
    }

    void settle(int code, const QString& note)
    {
        if (m_settled) return;
        m_settled = true;
        if (m_options.onOutput) m_options.onOutput(m_out.data);
        QString err = CommandRunner::decodeRepairing(m_err.data);
        if (!note.isEmpty()) {
            if (!err.isEmpty() && !err.endsWith(u'\n')) err += u'\n';
            err += note;
        }
        m_promise->addResult(CommandResult{code, CommandRunner::decodeRepairing(m_out.data), err, m_timedOut});
        m_promise->finish();
    }

    QString m_program;
    QStringList m_arguments;
    RunOptions m_options;
    Promise m_promise;
    QProcess* m_process = nullptr;
    Pipe m_out;
    Pipe m_err;
    qint64 m_pgid = 0;
    int m_code = -1;
    bool m_started = false;
    bool m_exited = false;
    bool m_groupHandedOver = false; // to endGroup() or forgetWhenGone()
    bool m_timedOut = false;
    bool m_cancelled = false;
    bool m_settled = false;
};

struct Runner {
    QMutex mutex;
    QThread* thread = nullptr;
    QObject* host = nullptr;
    bool stopped = false;
};

Runner& runner()
{
    // Never destroyed: runs may still be asked for while statics go away.
    static auto* r = new Runner;
    return *r;
}

// Called while the application object is destroyed: whatever still runs is
// ended at once (the quit step has had its chance to be polite), and the
// thread stops; a thread that does not is left behind rather than waited for.
void stopRunner()
{
    Runner& r = runner();
    QThread* thread = nullptr;
    QObject* host = nullptr;
    {
        QMutexLocker lock(&r.mutex);
        r.stopped = true;
        thread = std::exchange(r.thread, nullptr);
        host = std::exchange(r.host, nullptr);
    }
    if (!thread) return;
    QMetaObject::invokeMethod(host, [host, thread] {
        delete host;
        thread->quit();
    }, Qt::QueuedConnection);
    if (thread->wait(2000)) delete thread;
}

QObject* hostObject()
{
    Runner& r = runner();
    QMutexLocker lock(&r.mutex);
    if (r.stopped) return nullptr;
    if (!r.thread) {
        r.thread = new QThread;
        r.thread->setObjectName(QStringLiteral("CommandRunner"));
        r.host = new QObject;
        r.host->moveToThread(r.thread);
        r.thread->start();
        qAddPostRoutine(stopRunner);
    }
    return r.host;
}

} // namespace

QFuture<CommandResult> CommandRunnerThread::start(const QString& program, const QStringList& arguments,
                                                  const RunOptions& options)
{
    auto promise = std::make_shared<QPromise<CommandResult>>();
    promise->start();
    QFuture<CommandResult> future = promise->future();
    QObject* host = hostObject();
    if (!host) {
        promise->addResult(refused(QStringLiteral("The application is quitting.")));
        promise->finish();
        return future;
    }
    // A host deleted before this arrives drops the call; the promise then
    // finishes without a result, which waiters read as a failed run.
    QMetaObject::invokeMethod(host, [host, program, arguments, options, promise] {
        (new Run(program, arguments, options, promise, host))->begin();
    }, Qt::QueuedConnection);
    return future;
}

bool CommandRunnerThread::isCurrent()
{
    Runner& r = runner();
    QMutexLocker lock(&r.mutex);
    return r.thread && QThread::currentThread() == r.thread;
}
