#pragma once

#include "model/GitRunner.h"

#include <QString>
#include <QStringList>

#include <optional>

// Where the leave-out asks git: what "git add" staged that a proposal never
// carries (IngestLeaveOut) is read from git, put back as the branch had it,
// and looked for again. Blocking: on a git thread, once the job has ended.
namespace IngestLeaveOutGit {

struct LeaveOutOutcome {
    std::optional<QString> error;
    QStringList leftOut; // as the summary shows them
    bool timedOut = false;
};

// Resets what is staged and may not be proposed, within the bounds of one
// step, and checks that none of it is left staged. scratch is a private
// folder for the list of names.
LeaveOutOutcome resetStagedToLeaveOut(const QString& worktree, const QString& scratch, const GitRunner::Bounds& bounds);

} // namespace IngestLeaveOutGit
