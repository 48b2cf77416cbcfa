#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

// Ends one assistant job's process. Callable from any thread; harmless when
// repeated, after the exit, or after a failed launch.
class IvraProcessHandle {
public:
    explicit IvraProcessHandle(std::function<void()> cancel = {})
        : m_cancel(std::move(cancel))
    {
    }
    void cancel() const
    {
        if (m_cancel) m_cancel();
    }

private:
    std::function<void()> m_cancel;
};

using IvraEnvironment = QMap<QString, QString>;

// Why a job ended other than by its program's own doing: its program could
// not be started, its sandbox could not be set up (its private folder, its
// proxy's socket, the relay), or its output broke the runner's bound.
struct IvraFault {
    enum class Kind { setup, output };
    Kind kind = Kind::setup;
    QString reason;

    // The longest line of standard output a job may print.
    static constexpr qsizetype maxLineBytes = qsizetype(64) << 20;
    static IvraFault longLine() { return {Kind::output, QStringLiteral("job output: a line over 64 MiB")}; }
    // The program never ran: missing, not executable, or its sandbox or relay
    // failed before it.
    static IvraFault notStarted(const QString& why)
    {
        return {Kind::setup, QStringLiteral("the claude program could not be started: ") + why};
    }
};

// Where a job's program may write besides its own copy of the program's
// state and its temporary folder (TMPDIR): nowhere, or within given
// folders. Every run names one; there is no unconfined run.
class IvraConfinement {
public:
    static IvraConfinement readOnly() { return IvraConfinement(QStringList{}); }
    static IvraConfinement writableWithin(QStringList folders) { return IvraConfinement(std::move(folders)); }
    const QStringList& writable() const { return m_writable; }
    bool operator==(const IvraConfinement&) const = default;

private:
    explicit IvraConfinement(QStringList writable)
        : m_writable(std::move(writable))
    {
    }
    QStringList m_writable;
};

// What a job asks of its process beyond the command line. The program runs
// under sandboxProgram (see IvraSandbox), confined as named; it reaches the
// model endpoint only through the application's proxy. A missing sandbox
// program counts as a failed launch.
struct IvraRunOptions {
    explicit IvraRunOptions(IvraConfinement confinement)
        : confinement(std::move(confinement))
    {
    }
    IvraConfinement confinement;
    // File-creation mask of the process; none keeps the application's own.
    std::optional<mode_t> umask;
    QString sandboxProgram;
    // Paths inside the writable folders that stay read-only there (a
    // worktree's .git).
    QStringList readOnlyWithin;
    // Folders it may read besides the writable ones (its --add-dir folders).
    QStringList readable;
    // Ports of this machine's loopback it reaches besides the model (a
    // control task's own endpoint): each is tunnelled from the same port
    // inside, and nothing else of loopback is.
    QList<quint16> loopbackPorts;
    // Called at most once, right before onExit and on its thread, when the
    // job ended by a fault. A program that cannot start is one too; its exit
    // is 127.
    std::function<void(const IvraFault&)> onFault;
};

// Starts the claude program of one assistant job and streams its output.
class IvraRunning {
public:
    virtual ~IvraRunning() = default;
    // onLine gets every complete line of standard output in order, onExit the
    // exit status exactly once after the last line (127 when the program could
    // not start, then from within run when that was known before a start).
    virtual std::shared_ptr<IvraProcessHandle> run(const QString& executable, const QStringList& args,
                                                   const QString& cwd, const IvraEnvironment& env,
                                                   std::function<void(const QString&)> onLine,
                                                   std::function<void(int)> onExit,
                                                   const IvraRunOptions& options) = 0;
};
