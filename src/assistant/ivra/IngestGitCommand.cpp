#include "assistant/ivra/IngestGitCommand.h"

#include "model/GitRunner.h"

#include <QProcess>

#include <algorithm>

namespace IngestGitCommand {

// Every git command of an ingest, in a job's worktree or in the vault: git
// runs no program the job could have named there (an fsmonitor or hooks of a
// repository it planted, a diff driver its .gitattributes names).
QStringList withoutCommands(const QStringList& args)
{
    QStringList out{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"), QStringLiteral("-c"),
                    QStringLiteral("core.hooksPath=/dev/null")};
    // The command follows the caller's own "-c" settings.
    qsizetype command = 0;
    while (command + 1 < args.size() && args[command] == QLatin1String("-c")) command += 2;
    if (command < args.size() && args[command] == QLatin1String("diff"))
        out << args.first(command + 1) << QStringLiteral("--no-ext-diff") << QStringLiteral("--no-textconv")
            << args.mid(command + 1);
    else
        out << args;
    return out;
}

// One git command at quit, when no event loop runs any more.
GitCommandResult gitNow(const QStringList& args, const QString& folder, const QDeadlineTimer& deadline)
{
    QProcess process;
    process.setProcessEnvironment(GitRunner::environment());
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("git"), withoutCommands(args));
    if (!process.waitForStarted(int(std::max<qint64>(0, deadline.remainingTime())))) return {-1, {}, {}};
    if (!process.waitForFinished(int(std::max<qint64>(0, deadline.remainingTime())))) {
        process.kill();
        process.waitForFinished(1000);
        return {-1, {}, {}};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace IngestGitCommand
