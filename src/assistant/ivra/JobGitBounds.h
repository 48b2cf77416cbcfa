#pragma once

#include "model/GitRunner.h"
#include "platform/WhenFinished.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <functional>
#include <memory>

// What bounds and cleans git's work on what a job left: each step (runStep)
// runs within the time the run's earlier steps left over, its commands one
// after another on a StepClock, and a step its time limit ends leaves
// nothing half written in the vault's objects.
namespace JobGitBounds {

// The git commands of one step, one after another within the time the step
// was given. On a git thread.
class StepClock {
public:
    explicit StepClock(const GitRunner::Bounds& bounds)
        : m_deadline(bounds.limit)
        , m_bounds(bounds)
    {
    }
    GitCommandResult run(const QStringList& args, const QString& folder,
                         std::function<void(const QByteArray&)> onPiece = [](const QByteArray&) {},
                         const QByteArray& input = {});

    bool timedOut = false;

private:
    QDeadlineTimer m_deadline;
    GitRunner::Bounds m_bounds;
};

// How git runs on what a job left: within `limit`, in a process namespace
// of its own that ends with the application (under the sandbox program, for
// the folder; none when it is empty).
GitRunner::Bounds bounds(std::chrono::milliseconds limit, const QString& sandboxProgram, const QString& folder);

// "job: git did not finish in " and the limit ("10 minutes", "2 seconds").
QString timeOutText(std::chrono::milliseconds limit);

// The folder of the worktree's own files in the vault's .git (its index,
// its index.lock), from the worktree's .git file.
QString worktreeGitDir(const QString& worktree, const QByteArray& pointer);

// The vault's object folder, shared by its worktrees.
QString objectsFolder(const QString& gitDir);

// The files git writes in the object folder before it moves them into
// place (tmp_pack_*, tmp_obj_*, …), by their path below it.
QSet<QByteArray> scratchFiles(const QString& objects);

// After a step its time limit ended: what it left half written in the
// vault's objects (only what was not there before it, so another git of the
// user's is not touched) and the worktree's index lock.
void removeLeftScratch(const QString& gitDir, const QSet<QByteArray>& before);

// How a step ended: its result when it gave one, whether its time limit
// ended it, and how long it ran.
template <typename T>
struct Ended {
    FutureOutcome<T> outcome = std::unexpected(FutureWithoutResult{});
    bool byLimit = false;
    std::chrono::milliseconds spent{0};
};

// One step on what a job left, started with `bounds`: git's scratch files
// are listed first (gitDir is the worktree's own folder in the vault's .git;
// none when empty), then the step runs, and what its time limit ended leaves
// is removed before the future finishes. With no time left it does not
// start, and ends by its limit. Continues on the context's thread.
template <typename T>
QFuture<Ended<T>> runStep(QObject* context, const QString& gitDir, const GitRunner::Bounds& bounds,
                          std::function<QFuture<T>(const GitRunner::Bounds&)> start,
                          std::function<bool(const T&)> endedByLimit)
{
    if (bounds.limit <= std::chrono::milliseconds(0)) return QtFuture::makeReadyFuture(Ended<T>{.byLimit = true});
    auto promise = std::make_shared<QPromise<Ended<T>>>();
    promise->start();
    QFuture<Ended<T>> future = promise->future();
    // The scratch files before the step, the step, what it left half
    // written removed, and the step's one end.
    const auto listed = [gitDir] {
        return gitDir.isEmpty() ? QSet<QByteArray>() : scratchFiles(objectsFolder(gitDir));
    };
    whenFinished(
        QtConcurrent::run(GitRunner::threadPool(), listed), context,
        [context, gitDir, bounds, start = std::move(start), endedByLimit = std::move(endedByLimit),
         promise](const FutureOutcome<QSet<QByteArray>>& before) {
            QElapsedTimer clock;
            clock.start();
            whenFinished(start(bounds), context, [context, gitDir, before, clock, endedByLimit,
                                                  promise](const FutureOutcome<T>& outcome) {
                const Ended<T> ended{outcome, outcome && endedByLimit(*outcome),
                                     std::chrono::milliseconds(clock.elapsed())};
                const bool clean = ended.byLimit && before && !gitDir.isEmpty();
                const auto removed = [gitDir, before] { removeLeftScratch(gitDir, *before); };
                whenFinished(clean ? QtConcurrent::run(GitRunner::threadPool(), removed) : QtFuture::makeReadyFuture(),
                             context, [promise, ended] {
                                 promise->addResult(ended);
                                 promise->finish();
                             });
            });
        });
    return future;
}

} // namespace JobGitBounds
