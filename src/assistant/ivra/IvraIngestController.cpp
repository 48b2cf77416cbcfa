#include "assistant/ivra/IvraIngestController.h"

#include "assistant/ivra/IngestBeforeAdd.h"
#include "assistant/ivra/IngestDiffReader.h"
#include "assistant/ivra/IngestGitCommand.h"
#include "assistant/ivra/IngestLeaveOut.h"
#include "assistant/ivra/IngestLeaveOutGit.h"
#include "assistant/ivra/IngestSetAside.h"
#include "assistant/ivra/JobGitBounds.h"
#include "assistant/jobs/IvraJobLimits.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/IvraStreamParser.h"
#include "assistant/jobs/IvraTimeoutTask.h"
#include "assistant/ivra/IvraVault.h"
#include "assistant/ivra/WorktreeChanges.h"
#include "platform/OpenBeneath.h"
#include "platform/QuitTasks.h"
#include "platform/RemoveTree.h"
#include "platform/WhenFinished.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kNoChanges = QStringLiteral("Ivra proposed no changes");
const QString kGitReplaced = QStringLiteral("worktree: the job replaced its .git; its changes are not proposed");
const QLatin1String kBranchPrefix("ivra/ingest-");
const QLatin1String kLockReason("its folder could not be removed yet");
// The answer text an ingest keeps of its run, in characters: the summary is
// looked for there, and a job may print without end.
constexpr qsizetype kMaxAnswerText = qsizetype(1) << 20;

// The worktree's ".git" as it is now: the bytes of a plain file, nothing for
// anything else (a link, a folder, a pipe, a file too large for a pointer).
std::optional<QByteArray> readGitPointer(const QString& worktree)
{
    return OpenBeneath::readFile(worktree, ".git", 4096);
}

// A worktree folder this controller made: named after its branch, in a
// private temporary folder of this user. Only such a folder is removed for
// a branch an earlier run left.
bool isOwnWorktreeFolder(const QString& path, const QString& branch)
{
    const QFileInfo entry(path);
    if (entry.fileName() != QStringLiteral("ivra-") + QString(branch).replace(u'/', u'-')) return false;
    const QString parent = entry.path();
    if (QFileInfo(parent).fileName() != QStringLiteral("corvanta-%1").arg(::getuid())) return false;
    struct stat st{};
    return ::lstat(QFile::encodeName(parent).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
        && (st.st_mode & 077) == 0;
}

struct DiffOutcome {
    GitCommandResult result;
    QList<IngestFileDiff> files;
};

struct SetAsideOutcome {
    IngestSetAside::Outcome outcome;
    bool timedOut = false;
};

// Whether a step ended by its time limit.
bool endedByLimit(const GitCommandResult& r) { return r.timedOut; }
bool endedByLimit(const DiffOutcome& r) { return r.result.timedOut; }
bool endedByLimit(const IngestLeaveOutGit::LeaveOutOutcome& r) { return r.timedOut; }
bool endedByLimit(const SetAsideOutcome& r) { return r.timedOut; }

} // namespace

// One proposal on its way from naming to its report.
struct IvraIngestController::Run {
    QString id;
    QString captureId;
    std::optional<QString> note;
    QString vaultPath;
    QString branch;
    QString worktree;
    ProposalFunction onDone;
    // The inbox's copy of an uncommitted capture, put where the prompt
    // names it and taken out again before the commit.
    bool capturedCopy = false;
    // The worktree's ".git" as git wrote it: the pointer to the vault's entry
    // for this worktree.
    QByteArray gitPointer;
    // That entry: the worktree's own files in the vault's .git.
    QString gitDir;
    // What the add staged that the proposal does not carry.
    QStringList leftOut;
    // The worktree as git made it, before the job: what the job left is
    // measured against it.
    WorktreeChanges::Baseline baseline;
    // A git step on what the job left ran into its time limit.
    bool gitTimedOut = false;
    // How long git has run on what the job left, in all its steps.
    std::chrono::milliseconds gitSpent{0};

    // The program's run: its text (appended on the reading thread), whether
    // it has been finished, its process and its time-out.
    QMutex boxLock;
    QString box;
    bool resumed = false;
    bool timedOut = false;
    // Its exit was reported: every process of the job has ended.
    bool exited = false;
    std::optional<IvraFault> fault;
    std::shared_ptr<IvraProcessHandle> handle;
    // Weak: the task's wake holds the run, and the task lives until it wakes.
    std::weak_ptr<IvraTimeoutTask> timeoutTask;

    void report(const QString& summary, const QList<IngestFileDiff>& files, bool ok, const std::optional<QString>& error)
    {
        if (auto done = std::exchange(onDone, {})) done(IngestProposal{id, summary, files, ok, error});
    }
};

IvraIngestController::IvraIngestController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude,
                                           IvraEnvironment env, GitRunner git, std::chrono::milliseconds timeout,
                                           QObject* parent)
    : QObject(parent)
    , m_runner(std::move(runner))
    , m_resolveClaude(std::move(resolveClaude))
    , m_env(std::move(env))
    , m_git(std::move(git))
    , m_timeout(timeout)
    , m_now([] { return QDateTime::currentSecsSinceEpoch(); })
    , m_temporaryRoot(QDir::tempPath())
    , m_sandboxProgram(IvraSandbox::locate())
{
    QuitTasks::shared().add(QuitTasks::Stage::endAssistantTasks, QStringLiteral("ingest proposals"), this,
                            [this](const QDeadlineTimer& deadline) { removeAllNow(deadline); });
}

QString IvraIngestController::ivraIngestPrompt(const QString& captureName, const std::optional<QString>& note)
{
    QString prompt = QStringLiteral("Ingest the document at raw/") + captureName
        + QStringLiteral(
            " into this personal wiki, following the ingest ritual in\nthe vault's AGENTS.md exactly: read the source, "
            "create/update the appropriate domain's wiki/ pages\n(correct YAML frontmatter, sources: referencing raw/")
        + captureName
        + QStringLiteral(
            "), then update _system/surface.md\nand _system/index.md and append to _system/log.md. Honor the AGENTS.md "
            "rules for raw/_sensitive/.\nDo NOT modify anything under raw/. ");
    if (note && !note->trimmed().isEmpty())
        prompt += QStringLiteral("The user's note about this document: ") + *note + u'\n';
    prompt += QStringLiteral(
        "\nWhen done, output a final line containing ONLY [[summary: <one sentence naming the domain and the\npages you "
        "created/updated>]].");
    return prompt;
}

QStringList IvraIngestController::ivraIngestArgs(const QString& captureName, const QString& vaultPath,
                                                 const QString& worktreePath, const std::optional<QString>& note)
{
    Q_UNUSED(worktreePath);
    // Only the inbox is added beside the worktree: the capture is read from
    // there, and nothing outside the reviewed diff can change the live vault.
    return QStringList{QStringLiteral("-p"),
                       ivraIngestPrompt(captureName, note),
                       QStringLiteral("--output-format"),
                       QStringLiteral("stream-json"),
                       QStringLiteral("--verbose"),
                       QStringLiteral("--allowedTools"),
                       QStringLiteral("Read"),
                       QStringLiteral("Grep"),
                       QStringLiteral("Glob"),
                       QStringLiteral("Write"),
                       QStringLiteral("Edit"),
                       QStringLiteral("MultiEdit"),
                       QStringLiteral("--disallowedTools"),
                       QStringLiteral("Bash"),
                       QStringLiteral("WebFetch"),
                       QStringLiteral("WebSearch"),
                       QStringLiteral("Task"),
                       QStringLiteral("--add-dir"),
                       QDir(vaultPath).filePath(QStringLiteral("raw"))}
        + ivraJobLimits(kIvraWritingTools);
}

QList<IngestFileDiff> IvraIngestController::parseGitDiff(const QString& diff)
{
    constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max() / 4;
    IngestDiffReader reader(unbounded, unbounded, unbounded);
    reader.feed(diff.toUtf8());
    return reader.finish();
}

std::optional<QString> IvraIngestController::extractSummary(const QString& text)
{
    const QLatin1String open("[[summary:");
    const qsizetype at = text.indexOf(open);
    if (at < 0) return std::nullopt;
    const qsizetype from = at + open.size();
    const qsizetype end = text.indexOf(QLatin1String("]]"), from);
    if (end < 0) return std::nullopt;
    return text.mid(from, end - from).trimmed();
}

bool IvraIngestController::isInboxName(const QString& captureId, const QString& vaultPath)
{
    if (captureId.isEmpty() || captureId == QLatin1String(".") || captureId == QLatin1String("..")
        || captureId.contains(u'/') || captureId.contains(QChar(0)))
        return false;
    const QString raw = QDir(vaultPath).filePath(QStringLiteral("raw"));
    const QFileInfo entry(raw + u'/' + captureId);
    if (!entry.exists() && !entry.isSymLink()) return true;
    return ivraLeadsBelow(entry.filePath(), QFileInfo(raw).canonicalFilePath());
}

std::expected<QString, QString> IvraIngestController::privateTemporaryFolder(const QString& root)
{
    const QString folder = QDir(root).filePath(QStringLiteral("corvanta-%1").arg(::getuid()));
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(strerror(errno))));
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0)
        return std::unexpected(QStringLiteral("cannot read %1").arg(folder));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected(QStringLiteral("%1 is not a private folder of this user").arg(folder));
    return folder;
}

void IvraIngestController::git(const QStringList& args, const QString& folder, const QString& vaultPath,
                               std::function<void(const GitCommandResult&)> then)
{
    m_gitQueues.queued<GitCommandResult>(
        vaultPath, [this, args = IngestGitCommand::withoutCommands(args), folder] { return m_git.run(args, folder); },
        [then = std::move(then)](const FutureOutcome<GitCommandResult>& outcome) {
            // A run that ended without an answer counts as git failing to start.
            then(outcome.value_or(GitCommandResult{-1, QString(), QStringLiteral("git gave no result")}));
        });
}

void IvraIngestController::jobGit(const QStringList& args, const std::shared_ptr<Run>& run,
                                  std::function<void(const GitCommandResult&)> then)
{
    jobStep<GitCommandResult>(
        run, run->worktree,
        [this, args = IngestGitCommand::withoutCommands(args), folder = run->worktree](const GitRunner::Bounds& bounds) {
            if (!m_git.runBounded) return m_git.run(args, folder);
            // No maintenance left running on its own: it would end with the
            // step's process namespace, half done.
            return m_git.runBounded(QStringList{QStringLiteral("-c"), QStringLiteral("maintenance.auto=false"),
                                                QStringLiteral("-c"), QStringLiteral("gc.auto=0")}
                                        + args,
                                    folder, bounds);
        },
        [then = std::move(then)](const FutureOutcome<GitCommandResult>& outcome) {
            then(outcome.value_or(GitCommandResult{-1, QString(), QStringLiteral("git gave no result")}));
        });
}

template <typename T>
void IvraIngestController::jobStep(const std::shared_ptr<Run>& run, const QString& folder,
                                   std::function<QFuture<T>(const GitRunner::Bounds&)> start,
                                   std::function<void(const FutureOutcome<T>&)> then)
{
    m_gitQueues.queued<JobGitBounds::Ended<T>>(
        run->vaultPath,
        [this, run, folder, start = std::move(start)] {
            // The time is counted from the step's start: the wait for the
            // vault's earlier git is not the job's.
            GitRunner::Bounds bounds = JobGitBounds::bounds(m_gitLimit, m_sandboxProgram, folder);
            bounds.limit = m_gitLimit - run->gitSpent;
            return JobGitBounds::runStep<T>(this, run->gitDir, bounds, start,
                                            [](const T& result) { return endedByLimit(result); });
        },
        [run, then = std::move(then)](const FutureOutcome<JobGitBounds::Ended<T>>& ended) {
            if (!ended) return then(std::unexpected(FutureWithoutResult{}));
            run->gitSpent += ended->spent;
            run->gitTimedOut = run->gitTimedOut || ended->byLimit;
            then(ended->outcome);
        });
}

void IvraIngestController::setAside(const std::shared_ptr<Run>& run,
                                    std::function<void(const std::optional<QString>& error)> then)
{
    jobStep<SetAsideOutcome>(
        run, run->worktree,
        [worktree = run->worktree, baseline = std::exchange(run->baseline, {})](const GitRunner::Bounds& bounds) {
            return QtConcurrent::run(GitRunner::threadPool(), [worktree, baseline, bounds] {
                JobGitBounds::StepClock clock(bounds);
                SetAsideOutcome out;
                out.outcome = IngestSetAside::setAside(
                    worktree, baseline,
                    [&clock, &worktree](const QStringList& args, const std::function<void(const QByteArray&)>& onPiece,
                                        const QByteArray& input) { return clock.run(args, worktree, onPiece, input); });
                out.timedOut = clock.timedOut;
                return out;
            });
        },
        [run, then = std::move(then)](const FutureOutcome<SetAsideOutcome>& outcome) {
            if (!outcome) return then(QStringLiteral("add: git gave no result"));
            if (outcome->outcome.error) return then(outcome->outcome.error);
            for (const QByteArray& path : outcome->outcome.paths) run->leftOut << IngestLeaveOut::escaped(path);
            then(std::nullopt);
        });
}

void IvraIngestController::gitRetrying(const QStringList& args, const QString& vaultPath, int attempt,
                                      std::function<void(const GitCommandResult&)> then)
{
    git(args, vaultPath, vaultPath, [this, args, vaultPath, attempt, then = std::move(then)](const GitCommandResult& r) mutable {
        static constexpr int kDelaysMs[] = {500, 1500, 4000};
        if (r.code == 0 || attempt >= int(std::size(kDelaysMs))) return then(r);
        QTimer::singleShot(kDelaysMs[attempt], this, [this, args, vaultPath, attempt, then = std::move(then)]() mutable {
            gitRetrying(args, vaultPath, attempt + 1, std::move(then));
        });
    });
}

// Only once the job's last process has ended. Its folder goes through
// descriptors on a worker (git's own removal would follow a link the job
// left); git then only forgets the worktree. Git waits only a second for a
// lock on the vault's refs; the user's own git can hold it longer, and a
// branch left behind then would stay for good. A folder that stayed (a
// removal stopped part way) stays known to git, locked against every prune,
// with its branch: the next launch's pruneLeftovers removes it.
void IvraIngestController::cleanup(const QString& branch, const QString& worktree, const QString& vaultPath,
                                   std::function<void()> then)
{
    whenFinished(QtConcurrent::run([worktree] { return RemoveTree::remove(worktree); }), this,
                 [this, branch, worktree, vaultPath, then = std::move(then)](const FutureOutcome<bool>& removed) mutable {
                     if (!removed || !*removed)
                         return git(lockArgs(worktree), vaultPath, vaultPath,
                                    [then = std::move(then)](const GitCommandResult&) {
                                        if (then) then();
                                    });
                     gitRetrying({QStringLiteral("worktree"), QStringLiteral("prune")}, vaultPath, 0,
                                 [this, branch, vaultPath, then = std::move(then)](const GitCommandResult&) mutable {
                                     gitRetrying({QStringLiteral("branch"), QStringLiteral("-D"), branch}, vaultPath, 0,
                                                 [then = std::move(then)](const GitCommandResult&) {
                                                     if (then) then();
                                                 });
                                 });
                 });
}

QStringList IvraIngestController::lockArgs(const QString& worktree)
{
    return {QStringLiteral("worktree"), QStringLiteral("lock"), QStringLiteral("--reason"), kLockReason, worktree};
}

bool IvraIngestController::ownsBranch(const QString& branch) const
{
    for (const Pending& p : m_pending)
        if (p.branch == branch) return true;
    for (const auto& run : m_running)
        if (run->branch == branch) return true;
    return false;
}

void IvraIngestController::pruneLeftovers(const QString& vaultPath, std::function<void()> then)
{
    auto done = std::make_shared<std::function<void()>>(std::move(then));
    auto finish = [done] {
        if (*done) (*done)();
    };
    git({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")}, vaultPath, vaultPath,
        [this, vaultPath, finish](const GitCommandResult& list) {
            if (list.code != 0) return finish();
            QStringList stale;
            // Locked by an earlier run, and its folder gone with the whole
            // temporary folder (a reboot): only the lock keeps it from the prune.
            QStringList vanished;
            QString path;
            QString branch;
            bool ourLock = false;
            const auto take = [&] {
                if (branch.startsWith(kBranchPrefix) && !ownsBranch(branch)) {
                    struct stat st{};
                    if (isOwnWorktreeFolder(path, branch))
                        stale << path;
                    else if (ourLock && QFileInfo(path).fileName() == QStringLiteral("ivra-") + QString(branch).replace(u'/', u'-')
                             && ::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT)
                        vanished << path;
                }
                path.clear();
                branch.clear();
                ourLock = false;
            };
            const QLatin1String head("branch refs/heads/");
            for (const QString& line : list.stdout_.split(u'\n')) {
                if (line.isEmpty()) take();
                else if (line.startsWith(QLatin1String("worktree "))) path = line.mid(9);
                else if (line.startsWith(head)) branch = line.mid(head.size());
                else if (line == QLatin1String("locked ") + kLockReason) ourLock = true;
            }
            take();
            for (const QString& tree : std::as_const(vanished))
                git({QStringLiteral("worktree"), QStringLiteral("unlock"), tree}, vaultPath, vaultPath,
                    [](const GitCommandResult&) {});
            // No process of an earlier run's job is left: they end with the
            // application that ran them.
            whenFinished(QtConcurrent::run([stale] {
                             QList<bool> removed;
                             for (const QString& tree : stale) removed << RemoveTree::remove(tree);
                             return removed;
                         }),
                         this, [this, vaultPath, finish, stale](const FutureOutcome<QList<bool>>& removed) {
                             // A folder whose removal stopped before stays known
                             // to git, locked, until it is gone; one that stays
                             // now is kept the same way.
                             for (qsizetype i = 0; i < stale.size(); ++i) {
                                 const bool gone = removed && removed->value(i);
                                 git(gone ? QStringList{QStringLiteral("worktree"), QStringLiteral("unlock"), stale[i]}
                                          : lockArgs(stale[i]),
                                     vaultPath, vaultPath, [](const GitCommandResult&) {});
                             }
                             // Then git forgets every worktree whose folder is gone.
                             git({QStringLiteral("worktree"), QStringLiteral("prune")}, vaultPath, vaultPath,
                                 [](const GitCommandResult&) {});
                             git({QStringLiteral("for-each-ref"), QStringLiteral("--format=%(refname:short)"),
                                  QStringLiteral("refs/heads/ivra/")},
                                 vaultPath, vaultPath, [this, vaultPath, finish](const GitCommandResult& refs) {
                                     QStringList branches;
                                     for (const QString& b : refs.stdout_.split(u'\n', Qt::SkipEmptyParts))
                                         if (b.startsWith(kBranchPrefix) && !ownsBranch(b)) branches << b;
                                     if (refs.code != 0 || branches.isEmpty()) return finish();
                                     git(QStringList{QStringLiteral("branch"), QStringLiteral("-D")} + branches,
                                         vaultPath, vaultPath, [finish](const GitCommandResult&) { finish(); });
                                 });
                         });
        });
}

void IvraIngestController::removeAllNow(const QDeadlineTimer& deadline)
{
    QList<Pending> all = m_pending.values();
    m_pending.clear();
    QList<std::shared_ptr<Run>> live;
    for (const auto& run : std::as_const(m_running)) {
        run->onDone = {};
        if (run->handle) run->handle->cancel();
        live.append(run);
    }
    m_running.clear();
    // The exits are reported through the event loop, which no longer runs
    // by itself at quit.
    const auto allEnded = [&live] {
        return std::all_of(live.cbegin(), live.cend(), [](const auto& run) { return !run->handle || run->exited; });
    };
    if (!allEnded()) {
        QEventLoop loop;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if (allEnded() || deadline.hasExpired()) loop.quit();
        });
        tick.start(20);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // A job still running keeps its worktree and branch for the next
    // launch's pruneLeftovers.
    for (const auto& run : std::as_const(live))
        if (!run->handle || run->exited) all.append(Pending{run->branch, run->worktree, run->vaultPath});
    // A folder whose removal stopped stays known to git, locked against the
    // prune, for the next launch's pruneLeftovers.
    QHash<QString, QStringList> removed;
    QHash<QString, QStringList> stayed;
    for (const Pending& p : std::as_const(all)) {
        if (RemoveTree::remove(p.worktree, deadline))
            removed[p.vaultPath] << p.branch;
        else
            stayed[p.vaultPath] << p.worktree;
    }
    for (auto it = stayed.cbegin(); it != stayed.cend(); ++it)
        for (const QString& worktree : it.value()) {
            if (deadline.hasExpired()) return;
            IngestGitCommand::gitNow(lockArgs(worktree), it.key(), deadline);
        }
    for (auto it = removed.cbegin(); it != removed.cend(); ++it) {
        if (deadline.hasExpired()) return;
        IngestGitCommand::gitNow({QStringLiteral("worktree"), QStringLiteral("prune")}, it.key(), deadline);
        IngestGitCommand::gitNow(QStringList{QStringLiteral("branch"), QStringLiteral("-D")} + it.value(), it.key(), deadline);
    }
}

void IvraIngestController::propose(const QString& captureId, const std::optional<QString>& note,
                                   const QString& vaultPath, ProposalFunction onDone)
{
    auto run = std::make_shared<Run>();
    run->id = QStringLiteral("ingest-%1").arg(++m_seq);
    run->branch = QStringLiteral("ivra/ingest-%1-%2").arg(m_now()).arg(m_seq);
    run->captureId = captureId;
    run->note = note;
    run->vaultPath = vaultPath;
    run->onDone = std::move(onDone);

    auto failLater = [run](const QString& error) {
        QTimer::singleShot(0, [run, error] { run->report(QString(), {}, false, error); });
    };
    // The id reaches the program's prompt and the commit message.
    if (!isInboxName(captureId, vaultPath)) return failLater(QStringLiteral("invalid path"));
    const QString capture = QDir(vaultPath).filePath(QStringLiteral("raw/") + captureId);
    if (!QFileInfo(capture).isFile()) return failLater(QStringLiteral("capture not found: raw/") + captureId);
    if (m_sandboxProgram.isEmpty()) return failLater(QStringLiteral("sandbox: ") + IvraSandbox::missingText());
    const auto folder = privateTemporaryFolder(m_temporaryRoot);
    if (!folder) return failLater(QStringLiteral("worktree: ") + folder.error());
    run->worktree = *folder + QStringLiteral("/ivra-") + QString(run->branch).replace(u'/', u'-');

    m_running.insert(run->id, run);
    git({QStringLiteral("worktree"), QStringLiteral("add"), run->worktree, QStringLiteral("-b"), run->branch}, vaultPath,
        vaultPath, [this, run, capture](const GitCommandResult& r) {
            if (!m_running.contains(run->id)) return;
            if (r.code != 0) {
                m_running.remove(run->id);
                return run->report(QString(), {}, false, QStringLiteral("worktree: ") + r.stderr_);
            }
            auto dropWith = [this, run](const QString& error) {
                m_running.remove(run->id);
                cleanup(run->branch, run->worktree, run->vaultPath,
                        [run, error] { run->report(QString(), {}, false, error); });
            };
            // Kept to tell, after the job, that git still works on this worktree.
            const auto pointer = readGitPointer(run->worktree);
            if (!pointer || !pointer->startsWith("gitdir: "))
                return dropWith(QStringLiteral("worktree: git made no .git file in ") + run->worktree);
            run->gitPointer = *pointer;
            run->gitDir = JobGitBounds::worktreeGitDir(run->worktree, *pointer);
            // A capture not yet committed is only in the live inbox: the job
            // reads it where its prompt says, in its own worktree.
            const QString inTree = run->worktree + QStringLiteral("/raw/") + run->captureId;
            if (!QFileInfo::exists(inTree)) {
                QDir().mkpath(run->worktree + QStringLiteral("/raw"));
                if (!QFile::copy(capture, inTree))
                    return dropWith(QStringLiteral("capture not found: raw/") + run->captureId);
                run->capturedCopy = true;
            }
            whenFinished(QtConcurrent::run([worktree = run->worktree] { return WorktreeChanges::take(worktree); }), this,
                         [this, run](const FutureOutcome<WorktreeChanges::Baseline>& baseline) {
                             // Ended at quit meanwhile: removeAllNow took the worktree.
                             if (!m_running.contains(run->id)) return;
                             run->baseline = baseline.value_or(WorktreeChanges::Baseline());
                             runIvra(run);
                         });
        });
}

void IvraIngestController::runIvra(const std::shared_ptr<Run>& run)
{
    QPointer<IvraIngestController> self(this);
    auto finish = [self, run](std::optional<QString> summary) {
        if (run->resumed) return;
        run->resumed = true;
        if (auto task = run->timeoutTask.lock()) task->cancel();
        if (self) self->afterIvra(run, std::move(summary));
    };
    const QString program = m_resolveClaude ? m_resolveClaude() : QString();
    run->handle = m_runner->run(
        program, ivraIngestArgs(run->captureId, run->vaultPath, run->worktree, run->note), run->worktree, m_env,
        [run](const QString& line) {
            const QString text = IvraStreamParser::assistantText(line);
            if (text.isEmpty()) return;
            QMutexLocker lock(&run->boxLock);
            const qsizetype room = std::max<qsizetype>(0, kMaxAnswerText - run->box.size());
            run->box += QStringView(text).first(std::min(text.size(), room));
        },
        [run, finish](int) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [run, finish] {
                    run->exited = true;
                    QString text;
                    {
                        QMutexLocker lock(&run->boxLock);
                        text = run->box;
                    }
                    // What a timed-out program wrote is still proposed, without its summary.
                    finish(run->timedOut ? std::nullopt : extractSummary(text));
                },
                Qt::QueuedConnection);
        },
        [&] {
            IvraRunOptions options(IvraConfinement::writableWithin({run->worktree}));
            options.onFault = [run](const IvraFault& fault) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [run, fault] { run->fault = fault; }, Qt::QueuedConnection);
            };
            options.sandboxProgram = m_sandboxProgram;
            options.readOnlyWithin = QStringList{run->worktree + QStringLiteral("/.git")};
            options.readable = QStringList{QDir(run->vaultPath).filePath(QStringLiteral("raw"))};
            return options;
        }());
    if (run->resumed) return;
    run->timeoutTask = IvraTimeoutTask::start(m_timeout, [run](bool cancelled) {
        if (cancelled || run->resumed) return;
        // The worktree stays the program's until its last process is gone:
        // the exit, reported after that, finishes the run.
        run->timedOut = true;
        if (run->handle) run->handle->cancel();
    });
}

void IvraIngestController::afterIvra(const std::shared_ptr<Run>& run, std::optional<QString> summary)
{
    // Ended at quit: removeAllNow took the worktree.
    if (!m_running.contains(run->id)) return;
    // A job that could not run, or whose output broke its bound, proposes
    // nothing, whatever it wrote.
    if (run->fault) {
        summary.reset();
        return drop(run, summary,
                    run->fault->kind == IvraFault::Kind::setup ? QStringLiteral("job: ") + run->fault->reason
                                                               : run->fault->reason);
    }
    // Git run in a worktree whose .git the job replaced would take the job's
    // repository, with its configuration and hooks; the clean-up removes
    // the folder without git.
    if (readGitPointer(run->worktree) != std::optional<QByteArray>(run->gitPointer))
        return drop(run, summary, kGitReplaced);
    // The baseline stays for the set-aside after the measure.
    whenFinished(QtConcurrent::run([worktree = run->worktree, baseline = run->baseline,
                                    copy = run->capturedCopy ? run->captureId : QString()]() mutable {
                     return IngestBeforeAdd::measureForAdd(worktree, std::move(baseline), copy);
                 }),
                 this, [this, run, summary](const FutureOutcome<std::optional<QString>>& passed) {
                     measured(run, summary, passed);
                 });
}

void IvraIngestController::measured(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                                    const FutureOutcome<std::optional<QString>>& passed)
{
    if (!m_running.contains(run->id)) return;
    if (!passed) return drop(run, summary, QStringLiteral("job: the job's worktree could not be measured"));
    if (*passed) return drop(run, summary, **passed);
    setAside(run, [this, run, summary](const std::optional<QString>& error) {
        if (error) return drop(run, summary, *error);
        jobGit({QStringLiteral("add"), QStringLiteral("-A")}, run,
               [this, run, summary](const GitCommandResult& add) { added(run, summary, add); });
    });
}

void IvraIngestController::added(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                                 const GitCommandResult& add)
{
    if (add.code != 0) return drop(run, summary, QStringLiteral("add: ") + add.stderr_);
    leaveOutStagedAndReset(
        run, [this, run, summary](const std::optional<QString>& error) { leftOut(run, summary, error); });
}

void IvraIngestController::leftOut(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                                   const std::optional<QString>& error)
{
    if (error) return drop(run, summary, *error);
    jobGit({QStringLiteral("commit"), QStringLiteral("-m"), QStringLiteral("ivra: ingest ") + run->captureId,
            QStringLiteral("--allow-empty")},
           run, [this, run, summary](const GitCommandResult& commit) { committed(run, summary, commit); });
}

void IvraIngestController::committed(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                                     const GitCommandResult& commit)
{
    if (commit.code != 0) return drop(run, summary, QStringLiteral("commit: ") + commit.stderr_);
    readDiff({QStringLiteral("diff"), QStringLiteral("main...") + run->branch}, run,
             [this, run, summary](const std::expected<QList<IngestFileDiff>, QString>& files) {
                 diffed(run, summary, files);
             });
}

void IvraIngestController::diffed(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                                  const std::expected<QList<IngestFileDiff>, QString>& files)
{
    if (!files) return drop(run, summary, files.error());
    if (files->isEmpty()) return drop(run, summary, kNoChanges);
    if (!m_running.remove(run->id)) return;
    m_pending.insert(run->id, Pending{run->branch, run->worktree, run->vaultPath});
    run->report(IngestLeaveOut::withNote(summary.value_or(QStringLiteral("Ingest proposal")), run->leftOut), *files,
                true, std::nullopt);
}

void IvraIngestController::drop(const std::shared_ptr<Run>& run, const std::optional<QString>& summary,
                                const QString& error)
{
    cleanup(run->branch, run->worktree, run->vaultPath, [this, run, summary, error] {
        m_running.remove(run->id);
        run->report(summary.value_or(QString()), {}, false, run->gitTimedOut ? JobGitBounds::timeOutText(m_gitLimit) : error);
    });
}

void IvraIngestController::leaveOutStagedAndReset(const std::shared_ptr<Run>& run,
                                                  std::function<void(const std::optional<QString>& error)> then)
{
    // The list may be long and its names anything: it is read and decided on a
    // git thread. What the set-aside took is normally all there is.
    jobStep<IngestLeaveOutGit::LeaveOutOutcome>(
        run, run->worktree,
        [worktree = run->worktree](const GitRunner::Bounds& bounds) {
            return QtConcurrent::run(GitRunner::threadPool(), [worktree, bounds] {
                return IngestLeaveOutGit::resetStagedToLeaveOut(worktree, QFileInfo(worktree).path(), bounds);
            });
        },
        [run, then = std::move(then)](const FutureOutcome<IngestLeaveOutGit::LeaveOutOutcome>& outcome) {
            if (!outcome) return then(QStringLiteral("add: git gave no result"));
            if (outcome->error) return then(outcome->error);
            for (const QString& path : outcome->leftOut)
                if (!run->leftOut.contains(path)) run->leftOut << path;
            then(std::nullopt);
        });
}

void IvraIngestController::readDiff(const QStringList& args, const std::shared_ptr<Run>& run,
                                    std::function<void(const std::expected<QList<IngestFileDiff>, QString>&)> then)
{
    // Read and split on a git thread, keeping only a bounded part of it: a
    // proposal may hold files of any size. Names show as themselves: the
    // leave-out took every name git would still quote.
    const QString vaultPath = run->vaultPath;
    jobStep<DiffOutcome>(
        run, vaultPath,
        [args = QStringList{QStringLiteral("-c"), QStringLiteral("core.quotePath=false")} + args,
         vaultPath](const GitRunner::Bounds& bounds) {
            return QtConcurrent::run(GitRunner::threadPool(), [args, vaultPath, bounds] {
                auto reader = std::make_shared<IngestDiffReader>();
                DiffOutcome out;
                JobGitBounds::StepClock clock(bounds);
                out.result = clock.run(args, vaultPath, [reader](const QByteArray& piece) { reader->feed(piece); });
                out.files = reader->finish();
                return out;
            });
        },
        [then = std::move(then)](const FutureOutcome<DiffOutcome>& outcome) {
            if (!outcome) return then(std::unexpected(QStringLiteral("diff: git gave no result")));
            if (outcome->result.code != 0) return then(std::unexpected(QStringLiteral("diff: ") + outcome->result.stderr_));
            then(outcome->files);
        });
}

void IvraIngestController::approve(const QString& id, ApproveFunction onDone)
{
    const auto it = m_pending.constFind(id);
    if (it == m_pending.cend()) {
        QTimer::singleShot(0, this, [onDone] { onDone(false, QStringLiteral("unknown proposal")); });
        return;
    }
    const Pending p = *it;
    m_pending.erase(it);
    QTimer::singleShot(0, this, [this, p, onDone] {
        git({QStringLiteral("merge"), QStringLiteral("--no-ff"), p.branch, QStringLiteral("-m"),
             QStringLiteral("ivra: ingest (approved)")},
            p.vaultPath, p.vaultPath, [this, p, onDone](const GitCommandResult& merge) {
                if (merge.code != 0) {
                    // A conflicted merge left in the vault would break every later approval.
                    git({QStringLiteral("merge"), QStringLiteral("--abort")}, p.vaultPath, p.vaultPath,
                        [this, p, onDone, merge](const GitCommandResult&) {
                            cleanup(p.branch, p.worktree, p.vaultPath,
                                    [onDone, merge] { onDone(false, QStringLiteral("merge: ") + merge.stderr_); });
                        });
                    return;
                }
                git({QStringLiteral("push"), QStringLiteral("origin"), QStringLiteral("main")}, p.vaultPath, p.vaultPath,
                    [this, p, onDone](const GitCommandResult& push) {
                        cleanup(p.branch, p.worktree, p.vaultPath, [onDone, push] {
                            if (push.code != 0)
                                onDone(false, QStringLiteral("push: ") + push.stderr_);
                            else
                                onDone(true, std::nullopt);
                        });
                    });
            });
    });
}

void IvraIngestController::reject(const QString& id)
{
    const auto it = m_pending.constFind(id);
    if (it == m_pending.cend()) return;
    const Pending p = *it;
    m_pending.erase(it);
    QTimer::singleShot(0, this, [this, p] { cleanup(p.branch, p.worktree, p.vaultPath, {}); });
}
