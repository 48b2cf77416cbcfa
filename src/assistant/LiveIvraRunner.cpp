#include "assistant/LiveIvraRunner.h"

#include "assistant/IvraSandbox.h"
#include "platform/StreamingProcess.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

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
    if (!options.confineWritesTo) {
        const QString folder = expandTilde(cwd);
        const bool contained = options.endWithApplication && !options.sandboxProgram.isEmpty();
        auto handle = contained ? StreamingProcess::start(options.sandboxProgram,
                                                          IvraSandbox::lifetimeArguments(folder)
                                                              + QStringList{QStringLiteral("--"), program} + args,
                                                          folder, penv, std::move(onLine), std::move(onExit),
                                                          m_killGraceMs, options.umask)
                                : StreamingProcess::start(program, args, folder, penv, std::move(onLine),
                                                          std::move(onExit), m_killGraceMs, options.umask);
        return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
    }
    if (options.sandboxProgram.isEmpty() || !QFileInfo(options.sandboxProgram).isExecutable()) {
        if (onExit) onExit(127);
        return std::make_shared<IvraProcessHandle>();
    }
    // The run's temporary folder goes with its exit.
    auto temporary = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvanta-job-XXXXXX"));
    if (!temporary->isValid()) {
        if (onExit) onExit(127);
        return std::make_shared<IvraProcessHandle>();
    }
    penv.insert(QStringLiteral("TMPDIR"), temporary->path());
    const QString folder = expandTilde(cwd);
    const QStringList writable =
        *options.confineWritesTo + IvraSandbox::programStateFolders(env) + QStringList{temporary->path()};
    const QStringList wrapped =
        IvraSandbox::arguments(writable, folder) + QStringList{QStringLiteral("--"), program} + args;
    auto handle = StreamingProcess::start(
        options.sandboxProgram, wrapped, folder, penv, std::move(onLine),
        [onExit = std::move(onExit), temporary](int status) mutable {
            temporary.reset();
            if (onExit) onExit(status);
        },
        m_killGraceMs, options.umask);
    return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
}
