/*
 * Runs the commands an agent asks for through the terminal requests, each as a QProcess that leads
 * its own process group. A Terminals object holds every running terminal; it is created on first
 * use and lives on its own thread. Each public method posts a lambda to that thread, so the map,
 * buffers and waiters are only reached there, one queued call at a time. Merged output collects
 * into a byte buffer kept near the agent's limit. Once a process finishes, its exit status answers
 * any queued waiters; release, releaseAll and destruction kill and reap what is still running.
 */
#include "platform/acp/AcpTerminalHandler.h"

#include "platform/ChildProcessGroups.h"
#include "platform/CommandRunner.h"
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstring>
#include <map>
#include <unistd.h>

namespace {

// Used for every request naming an id that is not in the map, including one already released.
AcpError unknownTerminal(const QString& id)
{
    return AcpError::remote(AcpError::resourceNotFound, QStringLiteral("Unknown terminal: ") + id);
}

} // namespace

class AcpTerminalHandler::Terminals : public QObject {
public:
    // The process has Terminals as its parent but is deleted in end(). pgid stays non-zero only
    // while the group is registered and not yet finished. exit is set once, by the finished
    // handler, and waiters wait for it.
    struct Terminal {
        QProcess* process = nullptr;
        qint64 pgid = 0;
        QByteArray output;
        bool truncated = false;
        qint64 limit = AcpTerminalHandler::defaultOutputByteLimit;
        std::optional<acp::TerminalExitStatus> exit;
        QList<AcpReply<acp::TerminalExitStatus>> waiters;
    };

    // Runs on the worker thread, because the handler's destructor deletes this object there.
    ~Terminals() override
    {
        for (auto& [id, t] : m_terminals) end(*t);
    }

    void create(const acp::CreateTerminalRequest& request, const QString& defaultCwd, QProcessEnvironment env,
                const AcpReply<acp::CreateTerminalResponse>& reply)
    {
        // A request variable replaces a base variable of the same name.
        for (const acp::EnvVariable& v : request.env) env.insert(v.name, v.value);
        const QString cwd = request.cwd.value_or(defaultCwd);
        QString program = request.command;
        // A bare name is searched in the PATH of the merged environment, not the application's.
        // For example, "ls" with PATH "/usr/bin::/bin" searches /usr/bin, then /bin, skipping the
        // empty entry.
        if (!program.contains(u'/')) {
            const QStringList dirs = env.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
            program = QStandardPaths::findExecutable(request.command, dirs);
            if (program.isEmpty()) {
                reply.fail(AcpError::remote(AcpError::internalError, QStringLiteral("Command not found: ") + request.command));
                return;
            }
        }
        auto t = std::make_unique<Terminal>();
        // Without a limit from the agent an endless command would grow the
        // buffer without bound; the last mebibyte is what the agent reads.
        t->limit = request.outputByteLimit.value_or(AcpTerminalHandler::defaultOutputByteLimit);
        auto* p = new QProcess(this);
        p->setProgram(program);
        p->setArguments(request.args);
        // An empty cwd leaves QProcess's default working directory.
        if (!cwd.isEmpty()) p->setWorkingDirectory(cwd);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        // With stdin on the null device, a command that reads input gets end of file instead of
        // blocking forever.
        p->setStandardInputFile(QProcess::nullDevice());
        // The child becomes leader of a new group whose id equals its pid, so kill(-pgid) also
        // reaches everything it spawns.
        p->setChildProcessModifier([] { ::setpgid(0, 0); });
        p->start();
        // This waits without a timeout, but it blocks only the worker thread.
        if (!p->waitForStarted(-1)) {
            reply.fail(AcpError::remote(AcpError::internalError,
                                        QStringLiteral("Cannot run %1: %2").arg(request.command, p->errorString())));
            delete p;
            return;
        }
        t->process = p;
        t->pgid = p->processId();
        ChildProcessGroups::add(t->pgid);
        // The counter only grows, so ids (term-1, term-2, ...) are never reused within one
        // Terminals.
        const QString id = QStringLiteral("term-%1").arg(++m_nextId);
        // The raw pointer stays valid because end() disconnects these handlers before the Terminal
        // is erased or destroyed.
        Terminal* raw = t.get();
        connect(p, &QProcess::readyReadStandardOutput, this, [raw] { collect(*raw); });
        connect(p, &QProcess::finished, this, [raw](int code, QProcess::ExitStatus status) {
            collect(*raw);
            acp::TerminalExitStatus exit;
            // A normal exit reports the exit code; otherwise the code is reported as a signal
            // name.
            if (status == QProcess::NormalExit) exit.exitCode = code;
            else exit.signal = AcpTerminalHandler::signalName(code);
            raw->exit = exit;
            ChildProcessGroups::remove(raw->pgid);
            // Zeroing pgid makes a later kill() a no-op, so it cannot signal a group id that has
            // since been reused.
            raw->pgid = 0;
            // The waiters are taken out first, so the list is already empty while the replies run.
            const auto waiters = std::move(raw->waiters);
            raw->waiters.clear();
            for (const auto& w : waiters) w(exit);
        });
        m_terminals.emplace(id, std::move(t));
        reply(acp::CreateTerminalResponse{id});
    }

    Terminal* find(const QString& id)
    {
        const auto it = m_terminals.find(id);
        return it == m_terminals.end() ? nullptr : it->second.get();
    }

    void release(const QString& id)
    {
        const auto it = m_terminals.find(id);
        if (it == m_terminals.end()) return;
        end(*it->second);
        m_terminals.erase(it);
    }

    void releaseAll()
    {
        for (auto& [id, t] : m_terminals) end(*t);
        m_terminals.clear();
    }

    // Trims only once the buffer holds twice the limit, so a fast writer
    // does not move the whole buffer for every chunk; `exact` trims to the
    // limit, for an answer.
    static void collect(Terminal& t, bool exact = false)
    {
        if (t.process) t.output.append(t.process->readAllStandardOutput());
        // Trimming waits until the buffer exceeds twice the limit. With a limit of 100, a 180-byte
        // buffer is kept; at 250 bytes, 250-100=150 is more than 100, so it trims back to about
        // 100.
        if (exact || (t.output.size() > t.limit && t.output.size() - t.limit > t.limit))
            if (AcpTerminalHandler::trimToLimit(t.output, t.limit)) t.truncated = true;
    }

    static void kill(Terminal& t)
    {
        // A negative pid sends the signal to the whole group.
        if (t.pgid > 0) ::kill(static_cast<pid_t>(-t.pgid), SIGKILL);
    }

private:
    // Kills the command (and its group), reaps it and answers its waiters.
    void end(Terminal& t)
    {
        // A null process means end() has already run for this terminal.
        if (!t.process) return;
        if (!t.exit) {
            kill(t);
            // The group is unregistered here only if the command had not exited; otherwise the
            // finished handler has already done it.
            t.process->waitForFinished(2000);
            ChildProcessGroups::remove(t.pgid);
        }
        // Disconnecting first stops the finished handler from running on a Terminal that is about
        // to be destroyed.
        t.process->disconnect(this);
        delete t.process;
        t.process = nullptr;
    }

    std::map<QString, std::unique_ptr<Terminal>> m_terminals;
    qint64 m_nextId = 0;
};

AcpTerminalHandler::AcpTerminalHandler(QString defaultCwd, std::function<QProcessEnvironment()> baseEnvironment)
    : m_defaultCwd(std::move(defaultCwd))
    , m_baseEnvironment(std::move(baseEnvironment))
    , m_mutex(std::make_unique<QMutex>())
{
    // An empty function falls back to the shell environment.
    if (!m_baseEnvironment) m_baseEnvironment = [] { return ShellEnvironment::enriched(); };
}

AcpTerminalHandler::~AcpTerminalHandler()
{
    // No thread means post() never ran, so there is no Terminals object to delete.
    if (!m_thread) return;
    auto* terminals = m_terminals;
    // The call blocks, so every process is killed and deleted on its own thread before the thread
    // is stopped.
    QMetaObject::invokeMethod(terminals, [terminals] { delete terminals; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void AcpTerminalHandler::post(std::function<void(Terminals&)> work)
{
    // The lock keeps two first calls from each creating a thread and a Terminals.
    QMutexLocker lock(m_mutex.get());
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("acp-terminals"));
        m_terminals = new Terminals;
        m_terminals->moveToThread(m_thread);
        m_thread->start();
    }
    auto* terminals = m_terminals;
    // Queued calls run on the worker thread in the order they were posted.
    QMetaObject::invokeMethod(terminals, [terminals, work = std::move(work)] { work(*terminals); }, Qt::QueuedConnection);
}

void AcpTerminalHandler::createTerminal(const acp::CreateTerminalRequest& request,
                                        AcpReply<acp::CreateTerminalResponse> reply)
{
    // The environment is taken here, on the caller's side, once per command.
    QProcessEnvironment env = m_baseEnvironment();
    const QString cwd = m_defaultCwd;
    post([request, reply, env, cwd](Terminals& t) { t.create(request, cwd, env, reply); });
}

void AcpTerminalHandler::terminalOutput(const acp::TerminalRequest& request, AcpReply<acp::TerminalOutputResponse> reply)
{
    post([request, reply](Terminals& ts) {
        auto* t = ts.find(request.terminalId);
        if (!t) {
            reply.fail(unknownTerminal(request.terminalId));
            return;
        }
        // An exact trim before answering means the agent never receives more than the limit.
        Terminals::collect(*t, true);
        reply(acp::TerminalOutputResponse{CommandRunner::decodeRepairing(t->output), t->truncated, t->exit});
    });
}

void AcpTerminalHandler::waitForTerminalExit(const acp::TerminalRequest& request,
                                             AcpReply<acp::TerminalExitStatus> reply)
{
    post([request, reply](Terminals& ts) {
        auto* t = ts.find(request.terminalId);
        if (!t) {
            reply.fail(unknownTerminal(request.terminalId));
            return;
        }
        // An exited command is answered at once; otherwise the reply waits for the finished
        // handler.
        if (t->exit) reply(*t->exit);
        else t->waiters.append(reply);
    });
}

void AcpTerminalHandler::killTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply)
{
    post([request, reply](Terminals& ts) {
        auto* t = ts.find(request.terminalId);
        if (!t) {
            reply.fail(unknownTerminal(request.terminalId));
            return;
        }
        // Kill only sends the signal. The entry stays until release, and the exit status arrives
        // through the finished handler.
        Terminals::kill(*t);
        reply(acp::EmptyResponse{});
    });
}

void AcpTerminalHandler::releaseAll()
{
    {
        QMutexLocker lock(m_mutex.get());
        // This return avoids starting the thread just to release nothing.
        if (!m_thread) return; // no terminal was ever made
    }
    post([](Terminals& ts) { ts.releaseAll(); });
}

void AcpTerminalHandler::releaseTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply)
{
    post([request, reply](Terminals& ts) {
        if (!ts.find(request.terminalId)) {
            reply.fail(unknownTerminal(request.terminalId));
            return;
        }
        ts.release(request.terminalId);
        reply(acp::EmptyResponse{});
    });
}

bool AcpTerminalHandler::trimToLimit(QByteArray& buffer, qint64 limit)
{
    // A negative limit disables trimming.
    if (limit < 0 || buffer.size() <= limit) return false;
    qsizetype cut = buffer.size() - limit;
    // Never start in the middle of a character: skip continuation bytes.
    while (cut < buffer.size() && (static_cast<unsigned char>(buffer.at(cut)) & 0xC0) == 0x80) ++cut;
    buffer.remove(0, cut);
    return true;
}

QString AcpTerminalHandler::signalName(int signalNumber)
{
    // sigabbrev_np gives the name without "SIG", or null for a number it does not know; for
    // example, 9 becomes "SIGKILL".
    const char* abbrev = ::sigabbrev_np(signalNumber);
    if (!abbrev) return QString::number(signalNumber);
    return QStringLiteral("SIG") + QString::fromLatin1(abbrev);
}
