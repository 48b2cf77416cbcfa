/*
 * Builds the command, environment and folder used to start a terminal session's shell. make
 * derives the environment first, because both the choice of shell and the program's resolved path
 * are read from it. The command text is then run through the login shell with -l -c, so the user's
 * login profile is read before exec replaces the shell with the program.
 */
#include "agents/TerminalLaunch.h"

#include "agents/ClaudeCLI.h"

#include <clocale>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

TerminalLaunch TerminalLaunch::make(const QUuid& sessionId, const QString& workingDirectory, bool continueConversation,
                                    const std::optional<QString>& mcpConfigPath, const QProcessEnvironment& base)
{
    const QProcessEnvironment env = environmentFor(base, sessionId);
    TerminalLaunch launch;
    launch.program = shellFor(env);
    launch.commandText = makeCommandText(ClaudeCLI::resolvePath(env), continueConversation, mcpConfigPath);
    launch.arguments = {QStringLiteral("-l"), QStringLiteral("-c"), launch.commandText};
    launch.environment = env.toStringList();
    launch.workingDirectory = workingDirectory;
    return launch;
}

QProcessEnvironment TerminalLaunch::environmentFor(const QProcessEnvironment& base, const QUuid& sessionId,
                                                   const QString& locale)
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    // LANG is always overwritten with the chosen UTF-8 locale, whatever the base held.
    env.insert(QStringLiteral("LANG"), locale);
    // Set when the application itself was started from inside an agent.
    env.remove(QStringLiteral("CLAUDE_CODE_CHILD_SESSION"));
    env.remove(QStringLiteral("CLAUDE_CODE_SESSION_ID"));
    env.remove(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"));
    // The id in upper case without braces, the 36-character form.
    env.insert(QStringLiteral("CORVANTA_SESSION_ID"), sessionId.toString(QUuid::WithoutBraces).toUpper());
    return env;
}

QString TerminalLaunch::makeCommandText(const QString& programPath, bool continueConversation,
                                    const std::optional<QString>& mcpConfigPath)
{
    // Example: path /usr/local/bin/tool with continue on and config "/tmp/my cfg.json" gives exec
    // /usr/local/bin/tool --continue --mcp-config '/tmp/my cfg.json'.
    QString text = QStringLiteral("exec ") + shellQuoted(programPath);
    if (continueConversation) text += QStringLiteral(" --continue");
    if (mcpConfigPath) text += QStringLiteral(" --mcp-config ") + shellQuoted(*mcpConfigPath);
    return text;
}

QString TerminalLaunch::shellFor(const QProcessEnvironment& env)
{
    const QString shell = env.value(QStringLiteral("SHELL"));
    // An empty SHELL counts as unset.
    if (!shell.isEmpty()) return shell;
    // getpwuid may return null, and an empty shell field is skipped as well.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell)
        return QString::fromLocal8Bit(pw->pw_shell);
    return QStringLiteral("/bin/sh");
}

bool TerminalLaunch::localeAvailable(const QString& name)
{
    const QByteArray n = name.toLatin1();
    // newlocale returns null when the system lacks the locale, and a locale it does make must be
    // freed.
    locale_t loc = ::newlocale(LC_ALL_MASK, n.constData(), locale_t(0));
    if (!loc) return false;
    ::freelocale(loc);
    return true;
}

QString TerminalLaunch::terminalLocale()
{
    // Static, so the system is probed once per process.
    static const QString chosen = localeAvailable(QStringLiteral("en_US.UTF-8")) ? QStringLiteral("en_US.UTF-8")
                                                                                 : QStringLiteral("C.UTF-8");
    return chosen;
}

QString TerminalLaunch::shellQuoted(const QString& text)
{
    // An empty string is never plain, so it becomes '' and still passes as one argument.
    bool plain = !text.isEmpty();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_'
            || u == u'.' || u == u'/' || u == u'+' || u == u'-';
        if (!ok) {
            plain = false;
            break;
        }
    }
    if (plain) return text;
    QString quoted = text;
    // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    quoted.replace(u'\'', QLatin1String("'\\''"));
    return u'\'' + quoted + u'\'';
}
