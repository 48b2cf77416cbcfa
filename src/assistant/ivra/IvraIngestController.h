#pragma once

#include "assistant/ivra/IngestProposal.h"
#include "assistant/ivra/VaultGitQueues.h"
#include "assistant/jobs/IvraRunning.h"
#include "model/GitRunner.h"
#include "platform/WhenFinished.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

// Lets the claude program ingest a captured file of the vault's inbox in a
// git worktree of its own, and holds the result as a proposal until the user
// approves (merge into main and push) or rejects it. Several ingests may run
// at once, each program confined to its worktree (IvraSandbox); git's work on
// one vault runs one command at a time. Git works on a worktree only once the
// job's last process has ended and its .git is still the one git made, and
// never runs a program the job could have named (fsmonitor, hooks, diff
// drivers). What the job left is measured before git hashes any of it, and
// is not proposed past a bound (WorktreeChanges), and what a proposal never
// carries is set aside before git reads any of it (IngestSetAside); git's
// steps on it end after one time limit for all of them together, and with
// the application however it ends. Main
// thread only; git and the program never block it. Pending
// proposals end with the application: their worktrees and branches are
// removed at quit, and pruneLeftovers() removes those an earlier run left
// behind.
class IvraIngestController : public QObject {
    Q_OBJECT

public:
    using ResolveFunction = std::function<QString()>;
    using ProposalFunction = std::function<void(const IngestProposal&)>;
    using ApproveFunction = std::function<void(bool ok, const std::optional<QString>& error)>;

    struct Pending {
        QString branch;
        QString worktree;
        QString vaultPath;
    };

    IvraIngestController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude, IvraEnvironment env,
                         GitRunner git = GitRunner::live(), std::chrono::milliseconds timeout = std::chrono::seconds(180),
                         QObject* parent = nullptr);

    // Seconds since 1970, for branch names.
    void setClock(std::function<qint64()> nowSeconds) { m_now = std::move(nowSeconds); }
    // The folder below which the private worktree folder is made (default:
    // the system's temporary folder).
    void setTemporaryRoot(const QString& root) { m_temporaryRoot = root; }
    // The sandbox program (default: IvraSandbox::locate()); empty means it is
    // missing, and no ingest starts.
    void setSandboxProgram(const QString& path) { m_sandboxProgram = path; }
    // How long git may run on what a job left, all its steps together (the
    // set-aside, add, the leave-out, commit, diff; not the wait for the
    // vault's other git), before the step under way ends and the ingest
    // fails (default: 10 minutes).
    void setGitTimeLimit(std::chrono::milliseconds limit) { m_gitLimit = limit; }

    // onDone is called exactly once, on the main thread.
    void propose(const QString& captureId, const std::optional<QString>& note, const QString& vaultPath,
                 ProposalFunction onDone);
    // onDone is called exactly once, in a later turn.
    void approve(const QString& id, ApproveFunction onDone);
    void reject(const QString& id);

    bool hasPending(const QString& id) const { return m_pending.contains(id); }

    // Removes the ingest worktrees and branches of the vault that belong to
    // no proposal of this controller (an earlier run's), then calls then.
    void pruneLeftovers(const QString& vaultPath, std::function<void()> then = {});
    // At quit: ends running ingests and removes every proposal's worktree
    // and branch, synchronously, within the deadline. A job not ended by
    // then keeps its worktree and branch for pruneLeftovers at the next
    // launch.
    void removeAllNow(const QDeadlineTimer& deadline);

    static QStringList ivraIngestArgs(const QString& captureName, const QString& vaultPath, const QString& worktreePath,
                                      const std::optional<QString>& note);
    static QString ivraIngestPrompt(const QString& captureName, const std::optional<QString>& note);
    static QList<IngestFileDiff> parseGitDiff(const QString& diff);
    // The text of the first "[[summary: … ]]" marker, trimmed.
    static std::optional<QString> extractSummary(const QString& text);
    // A file name directly in the vault's "raw" folder that, if it exists,
    // does not lead outside it.
    static bool isInboxName(const QString& captureId, const QString& vaultPath);
    // "<root>/corvanta-<uid>", made 0700 and checked to be the user's own
    // private folder (the system's temporary folder is shared between users).
    static std::expected<QString, QString> privateTemporaryFolder(const QString& root);

private:
    struct Run;
    void runIvra(const std::shared_ptr<Run>& run);
    // The steps after the job, in order, each handing the next the run and
    // the summary the proposal shows: the job's fault and its .git, the
    // measure and tidy, the set-aside, "git add", the leave-out, the commit,
    // the diff. A step that fails drops the run.
    void afterIvra(const std::shared_ptr<Run>& run, std::optional<QString> summary);
    void measured(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                  const FutureOutcome<std::optional<QString>>& passed);
    void added(const std::shared_ptr<Run>& run, const std::optional<QString>& summary, const GitCommandResult& add);
    void leftOut(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                 const std::optional<QString>& error);
    void committed(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                   const GitCommandResult& commit);
    void diffed(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                const std::expected<QList<IngestFileDiff>, QString>& files);
    // Removes the run's worktree and branch, then reports the error (or
    // that git ran out of time).
    void drop(const std::shared_ptr<Run>& run, const std::optional<QString>& summary, const QString& error);
    // Sets aside what a proposal never carries before git reads the
    // worktree (IngestSetAside), and notes it in the run; then gets an error
    // when that failed.
    void setAside(const std::shared_ptr<Run>& run, std::function<void(const std::optional<QString>& error)> then);
    // Unstages what the add staged that a proposal never carries
    // (IngestLeaveOut), checks that nothing of it is left staged, and notes
    // it in the run; then gets an error when that failed.
    void leaveOutStagedAndReset(const std::shared_ptr<Run>& run,
                                std::function<void(const std::optional<QString>& error)> then);
    // The diff's files, read by the live git on a git thread with a bound on
    // what is kept (IngestDiffReader); "diff: " and git's message when it failed.
    void readDiff(const QStringList& args, const std::shared_ptr<Run>& run,
                  std::function<void(const std::expected<QList<IngestFileDiff>, QString>&)> then);
    void cleanup(const QString& branch, const QString& worktree, const QString& vaultPath, std::function<void()> then);
    // Runs git in folder once the vault's earlier git commands are done.
    void git(const QStringList& args, const QString& folder, const QString& vaultPath,
             std::function<void(const GitCommandResult&)> then);
    // The same in a job's worktree, once the job has ended: one step on what
    // it left (jobStep).
    void jobGit(const QStringList& args, const std::shared_ptr<Run>& run,
                std::function<void(const GitCommandResult&)> then);
    // One git step on what a run's job left, in its turn in the vault's
    // queue: started with the bounds of JobGitBounds and the time the run's
    // earlier steps left over; what its time limit ends leaves nothing half
    // written in the vault's objects.
    template <typename T>
    void jobStep(const std::shared_ptr<Run>& run, const QString& folder,
                 std::function<QFuture<T>(const GitRunner::Bounds&)> start,
                 std::function<void(const FutureOutcome<T>&)> then);
    // Runs again after a pause while git fails, a few times.
    void gitRetrying(const QStringList& args, const QString& vaultPath, int attempt,
                     std::function<void(const GitCommandResult&)> then);
    bool ownsBranch(const QString& branch) const;
    // Keeps a worktree whose folder stayed from being forgotten by a prune.
    static QStringList lockArgs(const QString& worktree);

    std::shared_ptr<IvraRunning> m_runner;
    ResolveFunction m_resolveClaude;
    IvraEnvironment m_env;
    GitRunner m_git;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_gitLimit = std::chrono::minutes(10);
    QHash<QString, Pending> m_pending;
    // Proposals from their worktree's making until they are pending or closed.
    QHash<QString, std::shared_ptr<Run>> m_running;
    VaultGitQueues m_gitQueues{this};
    QString m_sandboxProgram;
    quint64 m_seq = 0;
    std::function<qint64()> m_now;
    QString m_temporaryRoot;
};
