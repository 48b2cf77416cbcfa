#include "assistant/jobs/LiveIvraRunner.h"

#include "assistant/jobs/IvraJobProxy.h"
#include "assistant/jobs/IvraJobState.h"
#include "assistant/jobs/IvraSandbox.h"
#include "platform/Paths.h"
#include "platform/StreamingProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>

#include <atomic>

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

namespace {

// A run that ends before it started: a fault first when there is one.
std::shared_ptr<IvraProcessHandle> notStarted(const IvraRunOptions& options, const std::function<void(int)>& onExit,
                                              std::optional<IvraFault> fault = std::nullopt)
{
    if (fault && options.onFault) options.onFault(*fault);
    if (onExit) onExit(127);
    return std::make_shared<IvraProcessHandle>();
}

IvraFault setupFault(const QString& reason) { return IvraFault{IvraFault::Kind::setup, reason}; }

// A link whose target is gone (an installer's link left behind when the
// program moved): why it cannot be run.
std::optional<QString> brokenLink(const QFileInfo& file)
{
    if (!file.isSymLink() || file.exists()) return std::nullopt;
    return QStringLiteral("%1 is a link to %2, which does not exist").arg(file.filePath(), file.symLinkTarget());
}

// Why the program cannot start, when that shows before a start: the name is
// on no folder of the search path, or the file is missing, a broken link or
// not executable, or the working folder is missing.
std::optional<QString> cannotStart(const QString& executable, const QString& program, const IvraEnvironment& env,
                                   const QString& folder)
{
    if (program.isEmpty()) {
        // A file of that name that may not be run tells more than "not found".
        for (const QString& dir : env.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts)) {
            const QFileInfo file(QDir(dir).filePath(executable));
            if (executable.isEmpty() || !dir.startsWith(u'/')) continue;
            if (const auto broken = brokenLink(file)) return broken;
            if (file.isFile()) return QStringLiteral("%1 is not executable").arg(file.filePath());
        }
        return QStringLiteral("not found on the search path");
    }
    const QFileInfo file(program);
    if (const auto broken = brokenLink(file)) return broken;
    if (!file.exists()) return QStringLiteral("%1 does not exist").arg(program);
    if (!file.isFile() || !file.isExecutable()) return QStringLiteral("%1 is not executable").arg(program);
    if (!QFileInfo(folder).isDir()) return QStringLiteral("its working folder %1 does not exist").arg(folder);
    return std::nullopt;
}

// What a job's sandbox wrote on its standard error: bubblewrap's and the
// relay's own reports, which come only when the program never ran (the
// relay gives the program the null device there).
constexpr qsizetype kMaxSandboxReport = 2048;

QString sandboxReport(const QByteArray& text)
{
    QStringList lines;
    for (const QByteArray& line : text.split('\n')) {
        const QString trimmed = QString::fromUtf8(line).trimmed();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    return lines.join(QStringLiteral("; "));
}

// The faults that show only at the exit: a line past the bound ended the
// job, or the sandbox said why the program did not start.
struct ExitFaults {
    std::shared_ptr<std::atomic<bool>> longLine = std::make_shared<std::atomic<bool>>(false);
    // Set by the handle's cancel: what the sandbox says of a job we ended
    // while it was being set up (its folder already moved aside) is no
    // failure to start.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // Written and read on the thread that reports the exit.
    std::shared_ptr<QString> sandbox = std::make_shared<QString>();

    StreamingProcess::LineBound bound() const
    {
        return {IvraFault::maxLineBytes, [seen = longLine] { seen->store(true); }};
    }

    StreamingProcess::ErrorCapture sandboxErrors() const
    {
        return {kMaxSandboxReport, [sandbox = sandbox](const QByteArray& text) { *sandbox = sandboxReport(text); }};
    }

    std::function<void(int)> reportingExit(std::function<void(const IvraFault&)> onFault,
                                           std::function<void(int)> onExit) const
    {
        return [seen = longLine, sandbox = sandbox, cancelled = cancelled, onFault = std::move(onFault),
                onExit = std::move(onExit)](int status) {
            if (seen->load()) {
                if (onFault) onFault(IvraFault::longLine());
            } else if (status != 0 && !sandbox->isEmpty() && !cancelled->load()) {
                if (onFault) onFault(IvraFault::notStarted(*sandbox));
                status = 127;
            }
            if (onExit) onExit(status);
        };
    }

    std::shared_ptr<IvraProcessHandle> handleFor(std::shared_ptr<StreamingProcessHandle> process) const
    {
        return std::make_shared<IvraProcessHandle>([process = std::move(process), cancelled = cancelled] {
            cancelled->store(true);
            process->cancel();
        });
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
    if (const auto why = cannotStart(executable, program, env, expandTilde(cwd)))
        return notStarted(options, onExit, IvraFault::notStarted(*why));
    return runConfined(program, args, cwd, env, std::move(onLine), std::move(onExit), options);
}

QString LiveIvraRunner::relayMissingText()
{
    return QStringLiteral("the job relay corvanta-job-relay is not installed beside the application");
}

namespace {

LiveIvraRunner::TestPassage& testPassage()
{
    static LiveIvraRunner::TestPassage passage;
    return passage;
}

QString& testRelay()
{
    static QString relay;
    return relay;
}

} // namespace

void LiveIvraRunner::setTestPassage(TestPassage passage) { testPassage() = std::move(passage); }

void LiveIvraRunner::setTestRelay(const QString& path) { testRelay() = path; }

QString LiveIvraRunner::relayProgram()
{
    QString relay = testRelay();
    if (relay.isEmpty() && QCoreApplication::instance())
        relay = QCoreApplication::applicationDirPath() + QStringLiteral("/corvanta-job-relay");
    return !relay.isEmpty() && QFileInfo(relay).isExecutable() ? relay : QString();
}

std::shared_ptr<IvraProcessHandle> LiveIvraRunner::runConfined(const QString& program, const QStringList& args,
                                                               const QString& cwd, const IvraEnvironment& env,
                                                               std::function<void(const QString&)> onLine,
                                                               std::function<void(int)> onExit,
                                                               const IvraRunOptions& options)
{
    if (options.sandboxProgram.isEmpty() || !QFileInfo(options.sandboxProgram).isExecutable())
        return notStarted(options, onExit, setupFault(IvraSandbox::missingText()));
    const QString relay = relayProgram();
    if (relay.isEmpty()) return notStarted(options, onExit, setupFault(relayMissingText()));
    const std::expected<IvraSandbox::Program, QString> resolved = IvraSandbox::resolveProgram(program, env);
    // Gone since it was looked at, or its interpreter is missing.
    if (!resolved) return notStarted(options, onExit, IvraFault::notStarted(resolved.error()));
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
    if (!proxy->listen(state->proxyFolder() + u'/' + QString::fromLatin1(IvraSandbox::proxySocketName)))
        return notStarted(options, onExit, setupFault(QStringLiteral("cannot make the job's proxy socket")));

    IvraEnvironment inside = IvraSandbox::jobEnvironment(env);
    IvraSandbox::Layout layout;
    layout.home = inside.value(QStringLiteral("HOME"));
    layout.otherHomes = QStringList{QDir::homePath()};
    layout.homeCopy = state->home();
    layout.programPaths = resolved->bound;
    layout.readable = options.readable;
    layout.writable = options.confinement.writable();
    layout.readOnlyWithin = options.readOnlyWithin;
    layout.relay = relay;
    layout.proxyFolder = state->proxyFolder();
    layout.cwd = expandTilde(cwd);
    // Where every job's state and a control task's token lie, whatever the
    // job's environment says.
    for (const QString& runtime : {qEnvironmentVariable("XDG_RUNTIME_DIR"), env.value(QStringLiteral("XDG_RUNTIME_DIR"))})
        if (runtime.startsWith(u'/')) layout.runtimeFolders << runtime;
    // The temporary folder, read the same way: an ssh agent's socket and
    // other runs' worktrees lie there.
    for (const QString& temporary : {QDir::tempPath(), env.value(QStringLiteral("TMPDIR"))})
        if (temporary.startsWith(u'/')) layout.temporaryFolders << temporary;
    // Made now if missing: one a control task makes after the job started
    // would otherwise be in its sight.
    for (const QString& name : {QStringLiteral("corvanta-jobs"), QStringLiteral("corvanta-mcp")})
        layout.runtimeFolders << Paths::privateRuntimeFolder(name).value_or(Paths::runtimeFolderPath(name));
    // A model endpoint on loopback, and the other loopback ports the job
    // reaches: the relay listens on each port too.
    QList<quint16> relayed;
    const IvraEndpoint model = IvraSandbox::modelEndpoint(env);
    if (IvraSandbox::isLoopback(model.host)) relayed << model.port;
    for (const quint16 port : options.loopbackPorts)
        if (port != 0 && !relayed.contains(port)) relayed << port;
    layout.lowPorts = std::any_of(relayed.cbegin(), relayed.cend(), [](quint16 port) { return port < 1024; });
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
    if (!filter) return notStarted(options, onExit, setupFault(filter.error()));
    layout.filterFd = *filter;

    QStringList wrapped = IvraSandbox::arguments(layout, IvraSandbox::readHost(layout));
    wrapped << QStringLiteral("--") << QString::fromLatin1(IvraSandbox::relayInside)
            << QString::fromLatin1(IvraSandbox::proxyFolderInside) + u'/' + QString::fromLatin1(IvraSandbox::proxySocketName);
    for (const quint16 port : relayed) wrapped << QString::number(port);
    wrapped << QStringLiteral("--") << resolved->path << args;

    const ExitFaults exitFaults;
    auto handle = StreamingProcess::start(
        options.sandboxProgram, wrapped, layout.cwd, penv, std::move(onLine),
        [report = exitFaults.reportingExit(options.onFault, std::move(onExit)), state, proxy](int status) mutable {
            // Every process of the job has ended: its tunnels go, then its
            // state, off this thread, which may be the main one: the files
            // there are the job's (a refreshed sign-in is kept).
            proxy.reset();
            auto* context = new QObject;
            QThreadPool::globalInstance()->start([state = std::move(state), context, report, status]() mutable {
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
        m_killGraceMs, options.umask, StreamingProcess::Lifeline::Pipe, exitFaults.bound(), *filter,
        exitFaults.sandboxErrors());
    ::close(*filter);
    return exitFaults.handleFor(handle);
}
