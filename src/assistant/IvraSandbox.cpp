#include "assistant/IvraSandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace IvraSandbox {

QString locate()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("bwrap"));
    if (found.isEmpty() && QFileInfo(QStringLiteral("/usr/bin/bwrap")).isExecutable())
        found = QStringLiteral("/usr/bin/bwrap");
    return found;
}

QString missingText()
{
    return QStringLiteral("the sandbox program bwrap is not installed (package bubblewrap); "
                          "the job does not run unconfined");
}

QStringList programStateFolders(const IvraEnvironment& env)
{
    const QString home = env.value(QStringLiteral("HOME"), QDir::homePath());
    QString config = env.value(QStringLiteral("CLAUDE_CONFIG_DIR"));
    if (config.isEmpty()) config = home + QStringLiteral("/.claude");
    QDir().mkpath(config);
    QStringList out{config};
    const QString file = home + QStringLiteral("/.claude.json");
    if (QFileInfo(file).isFile()) out << file;
    return out;
}

QStringList arguments(const QStringList& writable, const QString& cwd)
{
    QStringList args{QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"),
                     QStringLiteral("--ro-bind"),        QStringLiteral("/"),
                     QStringLiteral("/"),                QStringLiteral("--dev"),
                     QStringLiteral("/dev"),             QStringLiteral("--proc"),
                     QStringLiteral("/proc")};
    for (const QString& path : writable) {
        // Bound where it really is: a link on the way would otherwise lead
        // past the bind into the read-only tree.
        const QString real = QFileInfo(path).canonicalFilePath();
        if (real.isEmpty()) continue;
        args << QStringLiteral("--bind") << real << real;
    }
    args << QStringLiteral("--chdir") << cwd;
    return args;
}

QStringList lifetimeArguments(const QString& cwd)
{
    return {QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"), QStringLiteral("--new-session"),
            QStringLiteral("--dev-bind"),        QStringLiteral("/"),             QStringLiteral("/"),
            QStringLiteral("--proc"),            QStringLiteral("/proc"),         QStringLiteral("--chdir"),
            cwd};
}

} // namespace IvraSandbox
