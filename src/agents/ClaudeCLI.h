#pragma once

#include "agents/ClaudeVersion.h"
#include "agents/UpdateError.h"
#include "platform/CommandRunner.h"

#include <QFuture>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

// The located claude program: where it is, where its link leads, and how to
// run it. Immutable; may be shared between threads.
class ClaudeCLI {
public:
    // Argument list handed to /usr/bin/env (program first). Callable from any
    // thread; never blocks the caller.
    using RunFunction = std::function<QFuture<CommandResult>(const QStringList& arguments)>;
    // A finished update: the version read afterwards (none when unreadable)
    // and what the command wrote to its error output.
    struct Updated {
        std::optional<ClaudeVersion> version;
        QString errorOutput;
    };
    using UpdateResult = std::expected<Updated, UpdateError>;

    // `updateRun` runs the update command (default: `run`), which may
    // rightly take longer than a check may.
    ClaudeCLI(QString path, QString realPath, RunFunction run, RunFunction updateRun = {});

    const QString& path() const { return m_path; }
    const QString& realPath() const { return m_realPath; }
    QFuture<CommandResult> run(const QStringList& arguments) const { return m_run(arguments); }

    // Installed as a global npm package: updated with npm, else with the
    // program's own "update". On success the version is read again.
    QFuture<UpdateResult> update() const;

    // "HOME" and "PATH" of env are read. nvm versions newest first, then the
    // fixed folders, then env's search path; the bare name "claude" when
    // nothing is executable.
    static QString resolvePath(const QProcessEnvironment& env);
    // Follows one level of symbolic link; path itself when it is no link.
    static QString followLinkOnce(const QString& path);
    // Checks (the version, npm's latest) that take longer than this end as
    // failed, so a program that never answers cannot hold them.
    static constexpr std::chrono::milliseconds checkTimeout{30000};
    static ClaudeCLI live(std::chrono::milliseconds timeout = checkTimeout);

    // The message of a failed update run.
    static QString failureMessage(const CommandResult& result);

private:
    QString m_path;
    QString m_realPath;
    RunFunction m_run;
    RunFunction m_updateRun;
};
