#pragma once

#include "model/GitCommandResult.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

// How an ingest has git run a command, in a job's worktree or in the vault:
// never running a program the job could have named there, and, at quit,
// synchronously. Any thread.
namespace IngestGitCommand {

// The arguments with git's ways of running other programs turned off: an
// fsmonitor, hooks, and for "diff" external diff drivers and text
// conversion. The command may follow the caller's own "-c" settings.
QStringList withoutCommands(const QStringList& args);

// One git command at quit, when no event loop runs any more: waits for it
// within the deadline, and ends it past that.
GitCommandResult gitNow(const QStringList& args, const QString& folder, const QDeadlineTimer& deadline);

} // namespace IngestGitCommand
