#pragma once

#include <QByteArray>
#include <QFuture>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The outcome of one finished command-line run.
struct CommandResult {
    int code = -1; // exit status; -1 when the program could not be started
    QString stdout_;
    QString stderr_;
    // Ended by its time limit (RunOptions::timeoutMs).
    bool timedOut = false;
    bool operator==(const CommandResult&) const = default;
};

struct RunOptions {
    std::optional<QProcessEnvironment> environment; // default: ShellEnvironment::enriched()
    QString workingDirectory;                        // default: inherited
    // -1: no limit. On expiry the whole group is killed and the run ends with
    // code -1 and what was read.
    int timeoutMs = -1;
    // Whether such a run's standard error gets "Timed out after N s." added.
    bool timeoutNote = true;
    // Standard error goes into the standard output pipe (stderr_ stays empty).
    bool mergeChannels = false;
    // How long the pipes may stay open after the child exited, held by
    // something it left running; then they are closed and the run ends with
    // what was read.
    int lingerMs = 5000;
    // Called on the runner's thread with everything read from standard
    // output, just before the run finishes (also when it could not start).
    std::function<void(const QByteArray& output)> onOutput;
    // Called on the runner's thread with each piece of output as it is read,
    // while the child runs; standardError tells the pipe.
    std::function<void(const QByteArray& piece, bool standardError)> onPiece;
    // False: standard output only reaches onPiece (a reader that bounds what
    // it holds); stdout_ and onOutput get nothing of it.
    bool keepStandardOutput = true;
    // The child is killed when the application ends, however it ends (a
    // crash, SIGKILL, a lost display): for a child whose life is part of the
    // application's state.
    bool endsWithApplication = false;
    // Bytes for the child's standard input, written on the runner's thread as
    // the child takes them; then its input ends. Empty: /dev/null.
    QByteArray standardInput;
};

// One runner for child processes. A tool runs as "/usr/bin/env" with the tool
// first; standard input is /dev/null (or the run's own bytes) so no child can
// read the terminal the application was started from; both pipes are read until they close, not
// only until the child exits, so output of whatever it left behind is kept.
// The child leads its own process group, which is registered with
// ChildProcessGroups while it lives. Runs live on one thread of the runner's
// own, never on Qt's global pool.
namespace CommandRunner {

// Blocks the calling thread: for worker threads and tests, never the main thread.
CommandResult runBlocking(const QString& program, const QStringList& arguments, const RunOptions& options = {});

// "/usr/bin/env" with the arguments (program first).
CommandResult runToolBlocking(const QStringList& arguments, const RunOptions& options = {});

// Returns at once; the future finishes on the runner's thread, so continue
// on a context object (whenFinished). Cancelling the future ends the run's
// group: SIGTERM, then SIGKILL after a grace period.
QFuture<CommandResult> run(const QStringList& arguments, const RunOptions& options = {});
QFuture<CommandResult> runProgram(const QString& program, const QStringList& arguments, const RunOptions& options = {});

// UTF-8 with every invalid sequence replaced by U+FFFD.
QString decodeRepairing(const QByteArray& bytes);

} // namespace CommandRunner
