#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// How a terminal-style session's shell is started: the user's login shell
// running "exec" of the claude program in the session's folder.
struct TerminalLaunch {
    QString program;          // the shell
    QStringList arguments;    // "-l", "-c", commandText
    QStringList environment;  // "NAME=value"
    QString workingDirectory;
    QString commandText;

    // base: the application's own environment (not the enriched one).
    static TerminalLaunch make(const QUuid& sessionId, const QString& workingDirectory, bool continueConversation,
                               const std::optional<QString>& mcpConfigPath,
                               const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment());

    // TERM, LANG, the agent's own session variables removed, CORVANTA_SESSION_ID.
    static QProcessEnvironment environmentFor(const QProcessEnvironment& base, const QUuid& sessionId,
                                              const QString& locale = terminalLocale());
    // "exec <program>[ --continue][ --mcp-config <file>]"
    static QString makeCommandText(const QString& programPath, bool continueConversation,
                               const std::optional<QString>& mcpConfigPath);
    // SHELL when set, else the password database's shell, else /bin/sh.
    static QString shellFor(const QProcessEnvironment& env);
    // "en_US.UTF-8" when the system has it, else "C.UTF-8".
    static QString terminalLocale();
    static bool localeAvailable(const QString& name);
    // POSIX single quotes when the text holds anything outside [A-Za-z0-9_./+-].
    static QString shellQuoted(const QString& text);
};
