#include "model/GitRunner.h"

#include "platform/ShellEnvironment.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Git runs block their thread until git exits, with no time limit. They get a
// pool of their own so that slow repositories cannot starve the global pool
// other work relies on, and many monitors still run side by side. At quit the
// pool waits for runs in flight only as long as the quit step allows.
struct GitPool {
    QThreadPool* pool = new QThreadPool;
    GitPool()
    {
        pool->setObjectName(QStringLiteral("GitRunner"));
        pool->setMaxThreadCount(16);
        pool->setExpiryTimeout(30000);
    }
    // A pool whose runs did not end in time is left behind, not waited for.
    ~GitPool()
    {
        if (pool && pool->waitForDone(0)) delete pool;
    }
};

GitPool& gitPoolHolder()
{
    static GitPool holder;
    return holder;
}

QThreadPool* gitPool() { return gitPoolHolder().pool; }

GitCommandResult runLive(const QStringList& arguments, const QString& folder, RunOptions options,
                         const std::optional<GitRunner::Bounds>& bounds = std::nullopt)
{
    // An empty folder would silently mean wherever the application happens to run.
    if (folder.isEmpty()) return GitCommandResult{-1, QString(), QStringLiteral("No working folder given")};
    options.environment = GitRunner::environment();
    options.workingDirectory = folder;
    const QStringList git = QStringList{QStringLiteral("git")} + arguments;
    if (!bounds) return CommandRunner::runToolBlocking(git, options);
    options.timeoutMs = int(bounds->limit.count());
    // The runner's own thread starts it: the parent-death signal comes when
    // the application ends, never when a pool thread does.
    options.endsWithApplication = true;
    if (bounds->wrapper.isEmpty()) return CommandRunner::runToolBlocking(git, options);
    return CommandRunner::runBlocking(bounds->wrapper.first(),
                                      bounds->wrapper.mid(1) + QStringList{QStringLiteral("/usr/bin/env")} + git, options);
}

} // namespace

QProcessEnvironment GitRunner::environment(const QProcessEnvironment& base)
{
    QProcessEnvironment env = ShellEnvironment::enriched(base);
    env.insert(QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    env.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    return env;
}

QProcessEnvironment GitRunner::environment()
{
    return environment(QProcessEnvironment::systemEnvironment());
}

GitCommandResult GitRunner::runLiveBlocking(const QStringList& arguments, const QString& folder)
{
    return runLive(arguments, folder, {});
}

GitCommandResult GitRunner::runLiveStreaming(const QStringList& arguments, const QString& folder,
                                            std::function<void(const QByteArray& piece)> onPiece,
                                            const std::optional<Bounds>& bounds, const QByteArray& standardInput)
{
    RunOptions options;
    options.keepStandardOutput = false;
    options.standardInput = standardInput;
    options.onPiece = [onPiece = std::move(onPiece)](const QByteArray& piece, bool standardError) {
        if (!standardError) onPiece(piece);
    };
    return runLive(arguments, folder, std::move(options), bounds);
}

QThreadPool* GitRunner::threadPool() { return gitPool(); }

bool GitRunner::waitForRuns(std::chrono::milliseconds bound)
{
    return gitPool()->waitForDone(int(bound.count()));
}

const GitRunner& GitRunner::live()
{
    static const GitRunner runner{
        [](const QStringList& arguments, const QString& folder) {
            return QtConcurrent::run(gitPool(), [arguments, folder] { return runLiveBlocking(arguments, folder); });
        },
        [](const QStringList& arguments, const QString& folder, const Bounds& bounds) {
            return QtConcurrent::run(gitPool(),
                                     [arguments, folder, bounds] { return runLive(arguments, folder, {}, bounds); });
        }};
    return runner;
}
