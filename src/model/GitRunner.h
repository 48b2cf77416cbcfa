#pragma once

#include "model/GitCommandResult.h"

#include <QFuture>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <optional>

// Runs git with a list of arguments in a folder. A test or a caller can put
// in a substitute run function (a ready future is fine); a substitute leaves
// runBounded empty. The returned future finishes off the main thread;
// continue on a context object (QFutureWatcher, or .then(context, …) while
// the context is alive).
struct GitRunner {
    // How a run on files another program left (a job's) is held: it ends
    // after `limit` with its whole process group, and with the application
    // however that ends. `wrapper`, when not empty, is a program with its
    // arguments that git runs under ("/usr/bin/env git …" follows): one that
    // ends whatever git starts along with it.
    struct Bounds {
        std::chrono::milliseconds limit{0};
        QStringList wrapper;
    };
    using RunFunction = std::function<QFuture<GitCommandResult>(const QStringList& arguments, const QString& folder)>;
    using BoundedRunFunction = std::function<QFuture<GitCommandResult>(const QStringList& arguments,
                                                                       const QString& folder, const Bounds& bounds)>;

    RunFunction run;
    // A run that hits its limit ends with code -1 and timedOut set. Empty:
    // the runner has no bounded runs, and run serves unbounded.
    BoundedRunFunction runBounded = {};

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
    // output that may be larger than what the caller will hold. A non-empty
    // standardInput is fed to git (a batch command's requests).
    static GitCommandResult runLiveStreaming(const QStringList& arguments, const QString& folder,
                                             std::function<void(const QByteArray& piece)> onPiece,
                                             const std::optional<Bounds>& bounds = std::nullopt,
                                             const QByteArray& standardInput = {});
    // The pool live runs block on; a caller's own blocking git work goes there too.
    static QThreadPool* threadPool();

    // At quit: waits at most `bound` for live runs under way. True when none
    // is left.
    static bool waitForRuns(std::chrono::milliseconds bound);
};
