#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Locates the codex program; no state.
namespace CodexCLI {

using IsExecutable = std::function<bool(const QString& path)>;
using ContentsOfDir = std::function<std::optional<QStringList>(const QString& folder)>;

bool defaultIsExecutable(const QString& path);
std::optional<QStringList> defaultContentsOfDir(const QString& folder);

// "HOME" and "PATH" of env are read. nvm versions newest first, then the
// fixed folders, then env's search path; the bare name "codex" when nothing
// is executable.
QString resolvePath(const QProcessEnvironment& env,
                    const IsExecutable& isExecutable = defaultIsExecutable,
                    const ContentsOfDir& contentsOfDir = defaultContentsOfDir);

} // namespace CodexCLI
