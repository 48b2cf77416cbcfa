#pragma once

#include "assistant/ivra/WorktreeChanges.h"

#include <QString>

#include <optional>

// What is done to a job's worktree before "git add" reads it: what the job
// left is measured, and the tree tidied for the add only when that is within
// bounds. Blocking file-system work: on a worker, once the job has ended.
namespace IngestBeforeAdd {

// Measures what the job left against `baseline` (WorktreeChanges), then
// removes the inbox's copy of the capture (`captureCopy`, a name in "raw";
// none when empty) and every ".git" below the worktree's own. Why not, when
// it passed a bound ("job: " and the bound).
std::optional<QString> measureForAdd(const QString& worktree, WorktreeChanges::Baseline baseline,
                                     const QString& captureCopy);

} // namespace IngestBeforeAdd
