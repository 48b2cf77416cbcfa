/*
 * Starts a job's executable in one of three ways chosen from IvraRunOptions: plainly, inside bwrap
 * only so it ends with the application, or confined under bwrap with a job-private state copy and
 * a proxy reached through the relay as its only network path. Each way streams lines to onLine and
 * reports the exit to onExit, with a long-line fault reported first. A run that cannot start
 * reports its setup fault, if any, then exit 127 during the call. The returned handle cancels the
 * started process.
 */
#include "assistant/LiveIvraRunner.h"

#include "assistant/IvraJobProxy.h"
#include "assistant/IvraJobState.h"
#include "assistant/IvraSandbox.h"
#include "platform/StreamingProcess.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>

#include <atomic>

#include <unistd.h>

QString LiveIvraRunner::expandTilde(const QString& path)
{
    // Only a bare ~ or a leading ~/ is expanded; ~user stays as written.
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

QString LiveIvraRunner::locate(const QString& executable, const IvraEnvironment& env)
{
    // A name with a slash is used unsearched; the empty check comes after it.
    if (executable.contains(QLatin1Char('/'))) return executable;
    if (executable.isEmpty()) return QString();
    const QStringList dirs = env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Searching no folder would fall back to the application's own PATH.
    if (dirs.isEmpty()) return QString();
    return QStandardPaths::findExecutable(executable, dirs);
}

namespace {

// A run that ends before it started: a fault first when there is one.
std::shared_ptr<IvraProcessHandle> notStarted(const IvraRunOptions& options, const std::function<void(int)>& onExit,
                                              std::optional<IvraFault> fault = std::nullopt)
{
    // Both callbacks run synchronously, before the caller gets the handle back; 127 is the shell's
    // command-not-found status.
    if (fault && options.onFault) options.onFault(*fault);
    if (onExit) onExit(127);
    return std::make_shared<IvraProcessHandle>();
}

IvraFault setupFault(const QString& reason) { return IvraFault{IvraFault::Kind::setup, reason}; }

// A line past the bound ends the job; its exit then comes with the fault.
struct LineFault {
    // Shared so the bound's callback and the exit callback, stored in different places, see one
    // flag.
    std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);

    StreamingProcess::LineBound bound() const
    {
        // When a line exceeds maxLineBytes, only the flag is set; the fault is reported later with
        // the exit.
        return {IvraFault::maxLineBytes, [seen = seen] { seen->store(true); }};
    }

    std::function<void(int)> reportingExit(std::function<void(const IvraFault&)> onFault,
                                           std::function<void(int)> onExit) const
    {
        return [seen = seen, onFault = std::move(onFault), onExit = std::move(onExit)](int status) {
            // The fault goes out before the exit status.
            if (seen->load() && onFault) onFault(IvraFault::longLine());
            if (onExit) onExit(status);
        };
    }
};

} // namespace

std::shared_ptr<IvraProcessHandle> LiveIvraRunner::run(const QString& executable, const QStringList& args,
                                                       const QString& cwd, const IvraEnvironment& env,
                                                       std::function<void(const QString&)> onLine,
                                                       std::function<void(int)> onExit,
                                                       const IvraRunOptions& options)
{
    const QString program = locate(executable, env);
    // A program not found gives exit 127 with no fault.
    if (program.isEmpty()) return notStarted(options, onExit);
    QProcessEnvironment penv;
    for (auto it = env.cbegin(); it != env.cend(); ++it) penv.insert(it.key(), it.value());
    // Without confineWritesTo, writes are not confined. contained needs both endWithApplication
    // and a sandbox program; otherwise the program runs directly.
    if (!options.confineWritesTo) {
        const QString folder = expandTilde(cwd);
        const bool contained = options.endWithApplication && !options.sandboxProgram.isEmpty();
        const LineFault lineFault;
        if (!contained) {
            auto handle = StreamingProcess::start(program, args, folder, penv, std::move(onLine),
                                                  lineFault.reportingExit(options.onFault, std::move(onExit)),
                                                  m_killGraceMs, options.umask, StreamingProcess::Lifeline::None,
                                                  lineFault.bound());
            return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
        }
        // The relay ends every process of the job when the lifeline closes.
        const QString relay = IvraSandbox::relayProgram();
        if (relay.isEmpty()) return notStarted(options, onExit, setupFault(relayMissingText()));
        // The user's keyrings are out of reach here too.
        const std::expected<int, QString> filter = IvraSandbox::keyringFilterDescriptor();
        if (!filter) return notStarted(options, onExit, setupFault(filter.error()));
        // The command is bwrap's lifetime options, --, the relay with "-", --, then the program
        // and its arguments. The filter descriptor goes to StreamingProcess and is closed here
        // once start returns.
        auto handle = StreamingProcess::start(options.sandboxProgram,
                                              IvraSandbox::lifetimeArguments(folder, *filter)
                                                  + QStringList{QStringLiteral("--"), relay, QStringLiteral("-"),
                                                                QStringLiteral("--"), program}
                                                  + args,
                                              folder, penv, std::move(onLine),
                                              lineFault.reportingExit(options.onFault, std::move(onExit)),
                                              m_killGraceMs, options.umask, StreamingProcess::Lifeline::Pipe,
                                              lineFault.bound(), *filter);
        ::close(*filter);
        return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
    }
    // With confineWritesTo set, the job runs in the full sandbox.
    return runConfined(program, args, cwd, env, std::move(onLine), std::move(onExit), options);
}

QString LiveIvraRunner::relayMissingText()
{
    return QStringLiteral("the job relay corvanta-job-relay is not installed beside the application");
}

namespace {

LiveIvraRunner::TestPassage& testPassage()
{
    // One static shared by every runner; setTestPassage replaces it for all later confined runs.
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
    // The checks run in this order: bwrap, relay, program, state, proxy, filter. Each failure ends
    // with a setup fault and exit 127 before anything starts.
    if (options.sandboxProgram.isEmpty() || !QFileInfo(options.sandboxProgram).isExecutable())
        return notStarted(options, onExit, setupFault(IvraSandbox::missingText()));
    const QString relay = IvraSandbox::relayProgram();
    if (relay.isEmpty()) return notStarted(options, onExit, setupFault(relayMissingText()));
    const std::expected<IvraSandbox::Program, QString> resolved = IvraSandbox::resolveProgram(program, env);
    if (!resolved) {
        // A program that is not there fails to start as any other would.
        const QFileInfo file(program);
        // When resolving fails and the file is not an executable file, the run ends like a missing
        // program, with no fault.
        if (!file.isFile() || !file.isExecutable()) return notStarted(options, onExit);
        return notStarted(options, onExit, setupFault(resolved.error()));
    }
    // The program's settings and credentials, copied for this job alone.
    auto made = IvraJobState::make(env);
    if (!made) return notStarted(options, onExit, setupFault(made.error()));
    std::shared_ptr<IvraJobState> state = std::move(*made);
    // The only way out of the job's network namespace.
    QList<IvraEndpoint> allowed = IvraSandbox::allowedEndpoints(env, state->hasCredentials());
    for (const quint16 port : options.loopbackPorts) {
        const IvraEndpoint endpoint{QStringLiteral("127.0.0.1"), port};
        if (port != 0 && !allowed.contains(endpoint)) allowed << endpoint;
    }
    auto proxy = std::make_shared<IvraJobProxy>(allowed);
    // The socket sits in the state's proxy folder, which arguments binds read-only at
    // proxyFolderInside.
    if (!proxy->listen(state->proxyFolder() + u'/' + QString::fromLatin1(IvraSandbox::proxySocketName)))
        return notStarted(options, onExit, setupFault(QStringLiteral("cannot make the job's proxy socket")));

    IvraEnvironment inside = IvraSandbox::jobEnvironment(env);
    IvraSandbox::Layout layout;
    // home comes from the pared environment, so the home copy covers the HOME the job sees; the
    // application's own home is hidden as well.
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
    // When a test passage is set, its variables are laid over the job environment and its paths
    // bound after all others.
    if (testPassage()) {
        const IvraTestPassage passage = testPassage()(env);
        for (auto it = passage.variables.cbegin(); it != passage.variables.cend(); ++it)
            inside.insert(it.key(), it.value());
        layout.testReadable = passage.readable;
        layout.testWritable = passage.writable;
    }
    QProcessEnvironment penv;
    for (auto it = inside.cbegin(); it != inside.cend(); ++it) penv.insert(it.key(), it.value());
    // No early return lies between here and the close after start, so the descriptor is closed
    // once start has taken it.
    const std::expected<int, QString> filter = IvraSandbox::keyringFilterDescriptor();
    if (!filter) return notStarted(options, onExit, setupFault(filter.error()));
    layout.filterFd = *filter;

    QStringList wrapped = IvraSandbox::arguments(layout);
    // The relay's arguments are the socket path inside the sandbox, each relayed port, then -- and
    // the resolved program with its arguments.
    wrapped << QStringLiteral("--") << QString::fromLatin1(IvraSandbox::relayInside)
            << QString::fromLatin1(IvraSandbox::proxyFolderInside) + u'/' + QString::fromLatin1(IvraSandbox::proxySocketName);
    // A model endpoint on loopback, and the other loopback ports the job
    // reaches: the relay listens on each port too.
    QList<quint16> relayed;
    const IvraEndpoint model = IvraSandbox::modelEndpoint(env);
    if (IvraSandbox::isLoopback(model.host)) relayed << model.port;
    for (const quint16 port : options.loopbackPorts)
        if (port != 0 && !relayed.contains(port)) relayed << port;
    for (const quint16 port : relayed) wrapped << QString::number(port);
    wrapped << QStringLiteral("--") << resolved->path << args;

    const LineFault lineFault;
    auto handle = StreamingProcess::start(
        options.sandboxProgram, wrapped, layout.cwd, penv, std::move(onLine),
        [report = lineFault.reportingExit(options.onFault, std::move(onExit)), state, proxy](int status) mutable {
            // Every process of the job has ended: its tunnels go, then its
            // state, off this thread, which may be the main one: the files
            // there are the job's (a refreshed sign-in is kept).
            proxy.reset();
            // context is a plain QObject living on the exit callback's thread. The queued call
            // therefore runs report there, after finish has run on a pool thread, and then deletes
            // context.
            auto* context = new QObject;
            QThreadPool::globalInstance()->start([state = std::move(state), context, report, status]() mutable {
                // finish runs on the pool thread, and the last reference to state is dropped there
                // too.
                state->finish();
                state.reset();
                QMetaObject::invokeMethod(
                    context,
                    [context, report, status] {
                        report(status);
                        context->deleteLater();
                    },
                    Qt::QueuedConnection);
            });
        },
        m_killGraceMs, options.umask, StreamingProcess::Lifeline::Pipe, lineFault.bound(), *filter);
    ::close(*filter);
    return std::make_shared<IvraProcessHandle>([handle] { handle->cancel(); });
}
