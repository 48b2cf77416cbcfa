#include "assistant/LiveIvraRunner.h"

#include "assistant/IvraJobProxy.h"
#include "assistant/IvraJobState.h"
#include "assistant/IvraSandbox.h"
#include "platform/StreamingProcess.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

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
        if (!contained) {
            auto handle = StreamingProcess::start(program, args, folder, penv, std::move(onLine), std::move(onExit),
                                                  m_killGraceMs, options.umask);
            return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
        }
        // The relay ends every process of the job when the lifeline closes.
        const QString relay = IvraSandbox::relayProgram();
        // The user's keyrings are out of reach here too.
        const std::expected<int, QString> filter = IvraSandbox::keyringFilterDescriptor();
        if (relay.isEmpty() || !filter) {
            if (onExit) onExit(127);
            return std::make_shared<IvraProcessHandle>();
        }
        auto handle = StreamingProcess::start(options.sandboxProgram,
                                              IvraSandbox::lifetimeArguments(folder, *filter)
                                                  + QStringList{QStringLiteral("--"), relay, QStringLiteral("-"),
                                                                QStringLiteral("--"), program}
                                                  + args,
                                              folder, penv, std::move(onLine), std::move(onExit), m_killGraceMs,
                                              options.umask, StreamingProcess::Lifeline::Pipe, *filter);
        ::close(*filter);
        return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
    }
    return runConfined(program, args, cwd, env, std::move(onLine), std::move(onExit), options);
}

namespace {

LiveIvraRunner::TestPassage& testPassage()
{
    static LiveIvraRunner::TestPassage passage;
    return passage;
}

} // namespace

void LiveIvraRunner::setTestPassage(TestPassage passage) { testPassage() = std::move(passage); }

std::shared_ptr<IvraProcessHandle> LiveIvraRunner::runConfined(const QString& program, const QStringList& args,
                                                               const QString& cwd, const IvraEnvironment& env,
                                                               std::function<void(const QString&)> onLine,
                                                               std::function<void(int)> onExit,
                                                               const IvraRunOptions& options)
{
    auto failed = [&onExit] {
        if (onExit) onExit(127);
        return std::make_shared<IvraProcessHandle>();
    };
    const QString relay = IvraSandbox::relayProgram();
    const std::expected<IvraSandbox::Program, QString> resolved = IvraSandbox::resolveProgram(program, env);
    if (options.sandboxProgram.isEmpty() || !QFileInfo(options.sandboxProgram).isExecutable() || relay.isEmpty()
        || !resolved)
        return failed();
    // The program's settings and credentials, copied for this job alone.
    auto made = IvraJobState::make(env);
    if (!made) return failed();
    std::shared_ptr<IvraJobState> state = std::move(*made);
    // The only way out of the job's network namespace.
    const QList<IvraEndpoint> allowed = IvraSandbox::allowedEndpoints(env, state->hasCredentials());
    auto proxy = std::make_shared<IvraJobProxy>(allowed);
    if (!proxy->listen(state->proxyFolder() + u'/' + QString::fromLatin1(IvraSandbox::proxySocketName))) return failed();

    IvraEnvironment inside = IvraSandbox::jobEnvironment(env);
    IvraSandbox::Layout layout;
    layout.home = inside.value(QStringLiteral("HOME"));
    layout.otherHomes = QStringList{QDir::homePath()};
    layout.homeCopy = state->home();
    layout.programPaths = resolved->bound;
    layout.readable = options.readable;
    layout.writable = *options.confineWritesTo;
    layout.readOnlyWithin = options.readOnlyWithin;
    layout.relay = relay;
    layout.proxyFolder = state->proxyFolder();
    layout.cwd = expandTilde(cwd);
    if (testPassage()) {
        const IvraTestPassage passage = testPassage()(env);
        for (auto it = passage.variables.cbegin(); it != passage.variables.cend(); ++it)
            inside.insert(it.key(), it.value());
        layout.testReadable = passage.readable;
        layout.testWritable = passage.writable;
    }
    QProcessEnvironment penv;
    for (auto it = inside.cbegin(); it != inside.cend(); ++it) penv.insert(it.key(), it.value());
    const std::expected<int, QString> filter = IvraSandbox::keyringFilterDescriptor();
    if (!filter) return failed();
    layout.filterFd = *filter;

    QStringList wrapped = IvraSandbox::arguments(layout);
    wrapped << QStringLiteral("--") << QString::fromLatin1(IvraSandbox::relayInside)
            << QString::fromLatin1(IvraSandbox::proxyFolderInside) + u'/' + QString::fromLatin1(IvraSandbox::proxySocketName);
    // A model endpoint on loopback: the relay listens on its port too.
    const IvraEndpoint model = IvraSandbox::modelEndpoint(env);
    if (IvraSandbox::isLoopback(model.host)) wrapped << QString::number(model.port);
    wrapped << QStringLiteral("--") << resolved->path << args;

    auto handle = StreamingProcess::start(
        options.sandboxProgram, wrapped, layout.cwd, penv, std::move(onLine),
        [onExit = std::move(onExit), state, proxy](int status) mutable {
            // Every process of the job has ended: its tunnels, then its
            // state go (a refreshed sign-in is kept).
            proxy.reset();
            state->finish();
            state.reset();
            if (onExit) onExit(status);
        },
        m_killGraceMs, options.umask, StreamingProcess::Lifeline::Pipe, *filter);
    ::close(*filter);
    return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
}
