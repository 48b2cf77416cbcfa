#pragma once

#include "model/GitCommandResult.h"

#include <QFuture>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <chrono>
#include <functional>

// Runs git with a list of arguments in a folder. The run function is the only
// field, so a test or a caller can put in a substitute (a ready future is fine).
// The returned future finishes off the main thread; continue on a context
// object (QFutureWatcher, or .then(context, …) while the context is alive).
struct GitRunner {
    using RunFunction = std::function<QFuture<GitCommandResult>(const QStringList& arguments, const QString& folder)>;

    RunFunction run;

    // The shared runner that starts the real git through "/usr/bin/env".
    static const GitRunner& live();

    // The environment every live run gets: the enriched child environment,
    // with optional locks off (a background status must never take
    // .git/index.lock from the agent's own commands) and terminal prompts off.
    static QProcessEnvironment environment();
    static QProcessEnvironment environment(const QProcessEnvironment& base);

    // One live run on the calling thread; blocks, so never on the main thread.
    static GitCommandResult runLiveBlocking(const QStringList& arguments, const QString& folder);
    // The same, with standard output handed to onPiece as it is read (on
    // the process runner's thread) and none of it kept in the result: for
    // output that may be larger than what the caller will hold.
    static GitCommandResult runLiveStreaming(const QStringList& arguments, const QString& folder,
                                             std::function<void(const QByteArray& piece)> onPiece);
    // The pool live runs block on; a caller's own blocking git work goes there too.
    static QThreadPool* threadPool();

    // At quit: waits at most `bound` for live runs under way. True when none
    // is left.
    static bool waitForRuns(std::chrono::milliseconds bound);
};
