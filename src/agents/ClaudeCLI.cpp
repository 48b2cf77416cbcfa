/*
 * Locates the agent's command-line program and updates it. resolvePath tries, in order,
 * executables under the nvm Node versions (newest first), a few fixed install folders, then the
 * user's search path, and falls back to the bare name. followLinkOnce resolves one level of
 * symbolic link so that update() can tell whether the program lives in a global npm package.
 * update() runs either npm's global install or the program's own update command, and on success
 * asks the program for its version through the ordinary runner. live() builds an instance whose
 * ordinary runs are time-bounded while update runs are not.
 */
#include "agents/ClaudeCLI.h"

#include "platform/Paths.h"
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

// Without a separate update runner, updates go through the same runner as every other command.
ClaudeCLI::ClaudeCLI(QString path, QString realPath, RunFunction run, RunFunction updateRun)
    : m_path(std::move(path)), m_realPath(std::move(realPath)), m_run(std::move(run)),
      m_updateRun(updateRun ? std::move(updateRun) : m_run)
{
}

QString ClaudeCLI::resolvePath(const QProcessEnvironment& env)
{
    const QString homeKey = QStringLiteral("HOME");
    // Whether HOME is present, not its value, decides if the home-based candidates are tried, so
    // an empty HOME gives paths rooted at /.
    const bool hasHome = env.contains(homeKey);
    const QString home = env.value(homeKey);
    if (hasHome) {
        const QString nvm = home + QStringLiteral("/.nvm/versions/node");
        for (const auto& name : ShellEnvironment::nvmVersionsNewestFirst(home)) {
            // For example, HOME=/home/u with version v20.1.0 gives
            // /home/u/.nvm/versions/node/v20.1.0/bin/claude.
            const QString candidate = nvm + u'/' + name + QStringLiteral("/bin/claude");
            if (isExecutableFile(candidate)) return candidate;
        }
    }
    QStringList fixed{QStringLiteral("/usr/local/bin/claude"), QStringLiteral("/opt/homebrew/bin/claude")};
    if (hasHome) fixed << home + QStringLiteral("/.local/bin/claude");
    for (const auto& candidate : fixed)
        if (isExecutableFile(candidate)) return candidate;
    // The terminal runs the program through a login shell, whose profile may
    // set PATH anew: the user's own search path is looked at here instead.
    const QString onPath = ShellEnvironment::findOnSearchPath(QStringLiteral("claude"), env, isExecutableFile);
    // A bare name leaves the lookup to whatever later launches it.
    return onPath.isEmpty() ? QStringLiteral("claude") : onPath;
}

QString ClaudeCLI::followLinkOnce(const QString& path)
{
    // readlink(2) rather than QFileInfo: exactly one level, as the link says.
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(encoded.constData(), buffer.data(), size_t(buffer.size()));
    // A non-link, an error, or a target that fills the whole 4096-byte buffer (and may be
    // truncated) all return the path unchanged.
    if (n <= 0 || n >= buffer.size()) return path;
    const QString target = QFile::decodeName(buffer.left(n));
    if (target.startsWith(u'/')) return target;
    const QString folder = QFileInfo(path).path();
    // A relative target is joined to the link's own folder, so /usr/local/bin/claude pointing to
    // ../lib/x/cli.js gives /usr/local/lib/x/cli.js.
    return QDir::cleanPath(folder + u'/' + target);
}

ClaudeCLI ClaudeCLI::live(std::chrono::milliseconds timeout)
{
    const QString path = resolvePath(ShellEnvironment::enriched());
    // The runner computes the enriched environment afresh for every run.
    RunOptions bounded;
    // The timeout is truncated to an int count of milliseconds.
    bounded.timeoutMs = int(timeout.count());
    return ClaudeCLI(
        path, followLinkOnce(path), [bounded](const QStringList& arguments) { return CommandRunner::run(arguments, bounded); },
        [](const QStringList& arguments) { return CommandRunner::run(arguments); });
}

QString ClaudeCLI::failureMessage(const CommandResult& result)
{
    QStringList parts;
    if (!result.stderr_.isEmpty()) parts << result.stderr_;
    if (!result.stdout_.isEmpty()) parts << result.stdout_;
    // Standard error comes before standard output. With neither, exit code 1 gives "Update failed
    // (exit 1)."
    if (parts.isEmpty()) return QStringLiteral("Update failed (exit %1).").arg(result.code);
    return parts.join(u'\n');
}

QFuture<ClaudeCLI::UpdateResult> ClaudeCLI::update() const
{
    QStringList arguments;
    // The once-followed target is tested here, not the resolved path, so a link into the global
    // npm package folder is recognized.
    if (m_realPath.contains(QStringLiteral("/node_modules/@anthropic-ai/claude-code/")))
        arguments = {QStringLiteral("npm"), QStringLiteral("install"), QStringLiteral("-g"), QStringLiteral("@anthropic-ai/claude-code")};
    else
        arguments = {m_path, QStringLiteral("update")};

    // These are copies, so the continuations never refer to this object, which may be gone by the
    // time they run.
    const RunFunction run = m_run;
    const QString path = m_path;
    return m_updateRun(arguments)
        .then(QtFuture::Launch::Sync, [run, path](CommandResult result) -> QFuture<UpdateResult> {
            // A non-zero exit fails with the program's output. The version run happens only after
            // success, and its output is parsed whatever its exit code, with the update's standard
            // error kept alongside.
            if (result.code != 0)
                return QtFuture::makeReadyFuture<UpdateResult>(std::unexpected(UpdateError{failureMessage(result)}));
            return run({path, QStringLiteral("--version")})
                .then(QtFuture::Launch::Sync, [errorOutput = result.stderr_](CommandResult version) {
                    return UpdateResult(Updated{ClaudeVersion::parse(version.stdout_), errorOutput});
                });
        })
        .unwrap();
}
