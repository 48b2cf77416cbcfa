/*
 * Finds the codex executable by trying candidate paths in a fixed order. The executable test and
 * the folder listing are passed in, and the default versions query the file system.
 */
#include "agents/CodexCLI.h"

#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace CodexCLI {

bool defaultIsExecutable(const QString& path)
{
    const QFileInfo info(path);
    // Only a regular file counts; a folder with execute permission is rejected.
    return info.isFile() && info.isExecutable();
}

std::optional<QStringList> defaultContentsOfDir(const QString& folder)
{
    const QDir dir(folder);
    if (!dir.exists()) return std::nullopt;
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
}

QString resolvePath(const QProcessEnvironment& env, const IsExecutable& isExecutable, const ContentsOfDir& contentsOfDir)
{
    const QString homeKey = QStringLiteral("HOME");
    const bool hasHome = env.contains(homeKey);
    const QString home = env.value(homeKey);
    if (hasHome) {
        const QString nvm = home + QStringLiteral("/.nvm/versions/node");
        if (const auto names = contentsOfDir(nvm)) {
            QStringList ordered = ShellEnvironment::sortedNvmNames(*names);
            // Reversed so that the newest nvm versions are tried first.
            std::reverse(ordered.begin(), ordered.end());
            for (const auto& name : ordered) {
                const QString candidate = nvm + u'/' + name + QStringLiteral("/bin/codex");
                if (isExecutable(candidate)) return candidate;
            }
        }
    }
    QStringList fixed{QStringLiteral("/usr/local/bin/codex"), QStringLiteral("/opt/homebrew/bin/codex")};
    // ~/.local/bin is tried only when HOME is set, between the Homebrew folder and the application
    // bundle.
    if (hasHome) fixed << home + QStringLiteral("/.local/bin/codex");
    fixed << QStringLiteral("/Applications/Codex.app/Contents/MacOS/codex");
    for (const auto& candidate : fixed)
        if (isExecutable(candidate)) return candidate;
    const QString onPath = ShellEnvironment::findOnSearchPath(QStringLiteral("codex"), env, isExecutable);
    // The bare name carries no slash, which is how callers tell that no executable was found.
    return onPath.isEmpty() ? QStringLiteral("codex") : onPath;
}

} // namespace CodexCLI
