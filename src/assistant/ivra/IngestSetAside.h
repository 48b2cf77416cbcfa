#pragma once

#include "assistant/ivra/WorktreeChanges.h"
#include "model/GitCommandResult.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Before "git add": what the job left that a proposal never carries
// (IngestLeaveOut) is set aside, so that nothing of it steers git (a job's
// .gitattributes would name filters that git runs on every file it adds).
// What the job added of it is removed; what it changed or deleted of the
// worktree's commit is written back from the commit's objects as they are
// stored, with no attribute read. The vault's own such files, untouched,
// stay as they are. Blocking: on a git thread, once the job has ended.
namespace IngestSetAside {

// One record of "git ls-tree -z": "<mode> <type> <object>\t<path>".
struct TreeEntry {
    QByteArray mode;
    QByteArray type;
    QByteArray oid;
    QByteArray path;
};
// None when the record is not one.
std::optional<TreeEntry> treeEntry(const QByteArray& record);

// Runs git in the worktree with these arguments, its output handed over in
// pieces as it is read; `input`, when not empty, is fed to its standard input.
using GitFunction = std::function<GitCommandResult(
    const QStringList& args, const std::function<void(const QByteArray&)>& onPiece, const QByteArray& input)>;

struct Outcome {
    std::optional<QString> error;
    // The paths set aside, in git's order.
    QList<QByteArray> paths;
};

// `before` is the worktree as git made it, before the job: an entry whose
// stamp is still the same was not touched.
Outcome setAside(const QString& worktree, const WorktreeChanges::Baseline& before, const GitFunction& git);

} // namespace IngestSetAside
