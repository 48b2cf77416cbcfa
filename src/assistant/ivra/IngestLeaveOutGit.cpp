#include "assistant/ivra/IngestLeaveOutGit.h"

#include "assistant/ivra/IngestLeaveOut.h"
#include "assistant/ivra/JobGitBounds.h"

#include <QTemporaryFile>

#include <expected>

namespace IngestLeaveOutGit {

namespace {

using JobGitBounds::StepClock;

// The staged paths a proposal never carries, read on the calling thread.
std::expected<QList<QByteArray>, QString> stagedToLeaveOut(const QString& worktree, StepClock& clock)
{
    IngestLeaveOut::StagedReader reader;
    const GitCommandResult staged = clock.run({QStringLiteral("diff"), QStringLiteral("--cached"), QStringLiteral("--raw"),
                                               QStringLiteral("-z"), QStringLiteral("--no-renames"), QStringLiteral("HEAD")},
                                              worktree, [&reader](const QByteArray& piece) { reader.feed(piece); });
    QList<QByteArray> found = reader.finish();
    if (staged.code != 0) return std::unexpected(QStringLiteral("add: ") + staged.stderr_);
    return found;
}

// After the reset: a second look finds nothing more to leave out, or the
// proposal fails. On a git thread.
LeaveOutOutcome checkStagedAgain(const QString& worktree, StepClock& clock)
{
    const auto found = stagedToLeaveOut(worktree, clock);
    if (!found) return {found.error(), {}, clock.timedOut};
    if (found->isEmpty()) return {};
    return {QStringLiteral("add: could not leave out ") + IngestLeaveOut::escaped(found->first()), {}};
}

} // namespace

// What is staged and may not be proposed is put back as the branch had it,
// by the names' bytes (a file of names: they need not be UTF-8), and looked
// for again. On a git thread; scratch is a private folder for the list of
// names.
LeaveOutOutcome resetStagedToLeaveOut(const QString& worktree, const QString& scratch, const GitRunner::Bounds& bounds)
{
    StepClock clock(bounds);
    const auto found = stagedToLeaveOut(worktree, clock);
    if (!found) return {found.error(), {}, clock.timedOut};
    if (found->isEmpty()) return {};
    QTemporaryFile names(scratch + QStringLiteral("/leave-out-XXXXXX"));
    if (!names.open() || names.write(found->join('\0') + '\0') < 0 || !names.flush())
        return {QStringLiteral("add: cannot write the names to leave out in ") + scratch, {}};
    const GitCommandResult reset = clock.run(
        {QStringLiteral("--literal-pathspecs"), QStringLiteral("reset"), QStringLiteral("-q"),
         QStringLiteral("--pathspec-from-file=") + names.fileName(), QStringLiteral("--pathspec-file-nul"),
         QStringLiteral("HEAD")},
        worktree);
    if (reset.code != 0) return {QStringLiteral("add: ") + reset.stderr_, {}, clock.timedOut};
    LeaveOutOutcome out = checkStagedAgain(worktree, clock);
    if (out.error) return out;
    for (const QByteArray& path : *found) out.leftOut << IngestLeaveOut::escaped(path);
    return out;
}

} // namespace IngestLeaveOutGit
