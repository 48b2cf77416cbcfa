/*
 * Bounds git's work on a job's worktree and cleans up after a step that its time limit ended.
 * StepClock splits one deadline across a step's commands, and bounds supplies that limit and any
 * sandbox wrapper. scratchFiles lists git's tmp_ files in the shared object folder, found through
 * worktreeGitDir and objectsFolder, so that removeLeftScratch can delete only those that appeared
 * since, plus the index lock.
 */
#include "assistant/ivra/JobGitBounds.h"

#include "assistant/ivra/IngestGitCommand.h"
#include "assistant/jobs/IvraSandbox.h"
#include "platform/OpenBeneath.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// "10 minutes", "2 seconds".
QString durationText(std::chrono::milliseconds limit)
{
    // Whole minutes win over seconds: 600000 gives "10 minutes", 90000 gives "90 seconds" and 1500
    // gives "1500 ms".
    const qint64 ms = limit.count();
    const auto counted = [](qint64 n, const char* unit) {
        return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(unit)).arg(QLatin1String(n == 1 ? "" : "s"));
    };
    if (ms >= 60000 && ms % 60000 == 0) return counted(ms / 60000, "minute");
    if (ms >= 1000 && ms % 1000 == 0) return counted(ms / 1000, "second");
    return QStringLiteral("%1 ms").arg(ms);
}

} // namespace

namespace JobGitBounds {

using IngestGitCommand::withoutCommands;

GitCommandResult StepClock::run(const QStringList& args, const QString& folder,
                                std::function<void(const QByteArray&)> onPiece, const QByteArray& input)
{
    const qint64 left = m_deadline.remainingTime();
    // With the deadline spent, git is not started; the call fails with -1 and marks the clock as
    // timed out.
    if (left <= 0) {
        timedOut = true;
        return GitCommandResult{-1, QString(), QStringLiteral("git ran out of time"), true};
    }
    GitRunner::Bounds bounds = m_bounds;
    // Each command gets only what remains, so all of the step's commands together stay within its
    // single limit.
    bounds.limit = std::chrono::milliseconds(left);
    GitCommandResult result = GitRunner::runLiveStreaming(withoutCommands(args), folder, std::move(onPiece), bounds, input);
    timedOut = timedOut || result.timedOut;
    return result;
}

GitRunner::Bounds bounds(std::chrono::milliseconds limit, const QString& sandboxProgram, const QString& folder)
{
    GitRunner::Bounds bounds{limit, {}};
    if (!sandboxProgram.isEmpty())
        bounds.wrapper =
            QStringList{sandboxProgram} + IvraSandbox::lifetimeArguments(folder) + QStringList{QStringLiteral("--")};
    return bounds;
}

QString timeOutText(std::chrono::milliseconds limit)
{
    return QStringLiteral("job: git did not finish in ") + durationText(limit);
}

QString worktreeGitDir(const QString& worktree, const QByteArray& pointer)
{
    // mid(8) skips the "gitdir: " prefix of the .git file, and a relative path is resolved against
    // the worktree.
    const QString named = QFile::decodeName(pointer.mid(8).trimmed());
    return QDir::cleanPath(QDir(worktree).absoluteFilePath(named));
}

QString objectsFolder(const QString& gitDir)
{
    // commondir, relative or absolute, names the shared git folder; without it, gitDir holds the
    // objects itself.
    const auto common = OpenBeneath::readFile(gitDir, "commondir", 4096);
    const QString shared = common ? QDir(gitDir).absoluteFilePath(QFile::decodeName(common->trimmed())) : gitDir;
    return QDir::cleanPath(shared) + QStringLiteral("/objects");
}

QSet<QByteArray> scratchFiles(const QString& objects)
{
    QSet<QByteArray> out;
    const auto scan = [&out](const QString& folder, const QByteArray& prefix) {
        DIR* dir = ::opendir(QFile::encodeName(folder).constData());
        if (!dir) return;
        // Unknown entry types are kept, since readdir may not report one.
        while (const dirent* e = ::readdir(dir))
            if (qstrncmp(e->d_name, "tmp_", 4) == 0 && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN))
                out.insert(prefix + e->d_name);
        ::closedir(dir);
    };
    scan(objects, QByteArray());
    scan(objects + QStringLiteral("/pack"), "pack/");
    for (int i = 0; i < 256; ++i) {
        // These are the 256 loose-object folders 00 to ff: i = 10 gives "0a".
        const QByteArray sub = QByteArray::number(i, 16).rightJustified(2, '0');
        scan(objects + u'/' + QLatin1StringView(sub), sub + '/');
    }
    return out;
}

void removeLeftScratch(const QString& gitDir, const QSet<QByteArray>& before)
{
    const QString objects = objectsFolder(gitDir);
    // The folder is opened once, so each relative scratch path is unlinked beneath it.
    const int fd = ::open(QFile::encodeName(objects).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        for (const QByteArray& path : scratchFiles(objects))
            if (!before.contains(path)) ::unlinkat(fd, path.constData(), 0);
        ::close(fd);
    }
    ::unlink(QFile::encodeName(gitDir + QStringLiteral("/index.lock")).constData());
}

} // namespace JobGitBounds
