#pragma once

#include "assistant/jobs/IvraRunning.h"

// What a test lets into a confined job besides what the program needs: its
// own variables and the test files they name.
struct IvraTestPassage {
    IvraEnvironment variables;
    QStringList readable;
    QStringList writable;
};

// Runs the program as a child under the sandbox, confined as the options
// name, with its environment rebuilt (see IvraSandbox), in its own process
// group. Lines and the exit arrive on the calling thread's event loop.
// cancel sends SIGTERM to the group and SIGKILL when it is still there after
// the grace period, so no helper of the program outlives its job. The job
// relay stands in front of its program, on a lifeline the application holds:
// cancel closes it, the relay ends every process of the job, and the exit is
// reported only once all of them have ended. A umask
// asked for is set in the child before the program starts. A line of output
// longer than IvraFault::maxLineBytes ends the job with a fault; a sandbox
// that cannot be set up is one too, and so is a program that cannot start
// (not found, not executable, or stopped by bubblewrap or the relay before
// it ran, whose report on standard error becomes the fault's reason). A
// confined job's state is taken back and removed off the calling thread
// before its exit is reported.
class LiveIvraRunner : public IvraRunning {
public:
    explicit LiveIvraRunner(int killGraceMs = 5000)
        : m_killGraceMs(killGraceMs)
    {
    }

    std::shared_ptr<IvraProcessHandle> run(const QString& executable, const QStringList& args, const QString& cwd,
                                           const IvraEnvironment& env, std::function<void(const QString&)> onLine,
                                           std::function<void(int)> onExit,
                                           const IvraRunOptions& options) override;

    // A name without "/" is looked up on the environment's PATH; empty when it
    // is not found there. A path is returned as given.
    static QString locate(const QString& executable, const IvraEnvironment& env);
    // "~" and "~/…" point into the home folder.
    static QString expandTilde(const QString& path);
    // Why a job cannot start when the relay is missing.
    static QString relayMissingText();
    // The relay every job runs under: corvanta-job-relay beside the
    // application; empty when it is not there.
    static QString relayProgram();

    // Tests only: what each confined run lets in, decided from the job's
    // environment. Never set by the application.
    using TestPassage = std::function<IvraTestPassage(const IvraEnvironment&)>;
    static void setTestPassage(TestPassage passage);
    // Tests only: the relay the jobs run under instead of the one beside the
    // application (a test program has none beside it). Empty: beside again.
    static void setTestRelay(const QString& path);

private:
    std::shared_ptr<IvraProcessHandle> runConfined(const QString& program, const QStringList& args, const QString& cwd,
                                                   const IvraEnvironment& env,
                                                   std::function<void(const QString&)> onLine,
                                                   std::function<void(int)> onExit, const IvraRunOptions& options);

    int m_killGraceMs;
};
