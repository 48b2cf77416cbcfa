#include "assistant/LiveIvraRunner.h"

#include "platform/StreamingProcess.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QStandardPaths>

QString LiveIvraRunner::expandTilde(const QString& path)
{
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

QString LiveIvraRunner::locate(const QString& executable, const IvraEnvironment& env)
{
    if (executable.contains(QLatin1Char('/'))) return executable;
    if (executable.isEmpty()) return QString();
    const QStringList dirs = env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Searching no folder would fall back to the application's own PATH.
    if (dirs.isEmpty()) return QString();
    return QStandardPaths::findExecutable(executable, dirs);
}

std::shared_ptr<IvraProcessHandle> LiveIvraRunner::run(const QString& executable, const QStringList& args,
                                                       const QString& cwd, const IvraEnvironment& env,
                                                       std::function<void(const QString&)> onLine,
                                                       std::function<void(int)> onExit,
                                                       const IvraRunOptions& options)
{
    const QString program = locate(executable, env);
    if (program.isEmpty()) {
        if (onExit) onExit(127);
        return std::make_shared<IvraProcessHandle>();
    }
    QProcessEnvironment penv;
    for (auto it = env.cbegin(); it != env.cend(); ++it) penv.insert(it.key(), it.value());
    auto handle = StreamingProcess::start(program, args, expandTilde(cwd), penv, std::move(onLine), std::move(onExit),
                                          m_killGraceMs, options.umask);
    return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
}
