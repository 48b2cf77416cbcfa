#pragma once

#include <QFuture>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// The outcome of one finished command-line run.
struct CommandResult {
    int code = -1; // exit status; -1 when the program could not be started
    QString stdout_;
    QString stderr_;
    bool operator==(const CommandResult&) const = default;
};

struct RunOptions {
    std::optional<QProcessEnvironment> environment; // default: ShellEnvironment::enriched()
    QString workingDirectory;                        // default: inherited
    int timeoutMs = -1;                              // -1: no limit; on expiry the group is killed
};

// One runner for child processes. A tool runs as "/usr/bin/env" with the tool
// first; standard input is /dev/null so no child can read the terminal the
// application was started from; both pipes are drained to their end before the
// exit status is read. The child leads its own process group, and the whole
// group is killed when a run is abandoned.
namespace CommandRunner {

// Blocks the calling thread: for worker threads and tests, never the main thread.
CommandResult runBlocking(const QString& program, const QStringList& arguments, const RunOptions& options = {});

// "/usr/bin/env" with the arguments (program first).
CommandResult runToolBlocking(const QStringList& arguments, const RunOptions& options = {});

// Runs on the global thread pool; continue with .then(context, …) to come back
// to the main thread.
QFuture<CommandResult> run(const QStringList& arguments, const RunOptions& options = {});
QFuture<CommandResult> runProgram(const QString& program, const QStringList& arguments, const RunOptions& options = {});

// UTF-8 with every invalid sequence replaced by U+FFFD.
QString decodeRepairing(const QByteArray& bytes);

} // namespace CommandRunner
