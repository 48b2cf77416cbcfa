#pragma once

#include <QProcessEnvironment>
#include <QStringList>

#include <functional>

// The environment of every child process that runs a tool by name: the
// application's own, with PATH extended by the usual system folders, the
// user's ~/.local/bin and the newest nvm Node version's bin folder.
namespace ShellEnvironment {

// Computed afresh on each call, so a Node version installed while the
// application runs is seen by the next child.
QProcessEnvironment enriched();
QProcessEnvironment enriched(const QProcessEnvironment& base);

// nvm folder names oldest first: names that are versions ("v" optional, then
// numbers and dots) by version number; other names before every version, in
// plain text order among themselves.
QStringList sortedNvmNames(QStringList names);
bool nvmNameLess(const QString& a, const QString& b);

// Entries of "<home>/.nvm/versions/node" newest first; empty when the folder
// cannot be listed.
QStringList nvmVersionsNewestFirst(const QString& home);

// The first "<folder>/<name>" along env's PATH for which isExecutable holds,
// or empty. Only absolute folders count: a relative one would name a
// different folder for every working folder a child runs in.
using IsExecutable = std::function<bool(const QString& path)>;
QString findOnSearchPath(const QString& name, const QProcessEnvironment& env, const IsExecutable& isExecutable);

} // namespace ShellEnvironment
