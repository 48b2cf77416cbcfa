#pragma once

#include "model/GitRunner.h"
#include "model/GitWorktreeError.h"

#include <QFuture>
#include <QSet>
#include <QString>

#include <expected>

// Naming and git commands for session worktrees. The futures finish off the
// main thread; continue them on a context object to come back to it.

using WorktreeResult = std::expected<void, GitWorktreeError>;

// Lower-cased; letters and numbers of any script kept; every run of other
// characters becomes one "-"; "-" trimmed from both ends. May be empty.
QString worktreeSlug(const QString& text);

// "corvanta/<slug>-<n>" for the first n from 2 up that is not in `existing`
// (exact, case-sensitive comparison).
QString worktreeBranchName(const QString& dirName, const QSet<QString>& existing);

// "<home>/.corvanta/worktrees/<repoName>/<slug of branch>".
QString worktreeCheckoutPath(const QString& repoName, const QString& branch, const QString& home);

// Branch names of the repository in `base` ("branch --format=%(refname:short)").
// The exit status is not checked: a failing git gives whatever it printed.
QFuture<QSet<QString>> listBranchNames(const QString& base, const GitRunner& runner = GitRunner::live());
// The parsing step of listBranchNames, on git's output.
QSet<QString> parseBranchNames(const QString& output);

// Creates the parent folder of `path`, then "worktree add <path> -b <branch>"
// in `base`: a new branch from base's HEAD checked out in `path`.
QFuture<WorktreeResult> addWorktree(const QString& base, const QString& path, const QString& branch,
                                    const GitRunner& runner = GitRunner::live());

// "worktree remove <path>" in `base`, without force: git refuses a worktree
// with changes. The branch stays.
QFuture<WorktreeResult> removeWorktree(const QString& base, const QString& path,
                                       const GitRunner& runner = GitRunner::live());
