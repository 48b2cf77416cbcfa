#include "assistant/ivra/IvraControlController.h"

#include "assistant/control/ControlGrants.h"
#include "assistant/jobs/IvraJobLimits.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/control/MacControlMCPRegistration.h"
#include "platform/Paths.h"
#include "platform/QuitTasks.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace {

const QString kAlreadyRunning = QStringLiteral("a control task is already running");
const QString kServerFailed = QStringLiteral("couldn't start the control server");
const QString kConfigFailed = QStringLiteral("couldn't write the control MCP config");
const QString kExitedWithError = QStringLiteral("the control task exited with an error");
const QString kNotGranted =
    QStringLiteral("screen control is not granted on this computer: grant it in the Control window on the computer");

QString defaultLogDir() { return Paths::corvantaHome() + QStringLiteral("/ivra-control-runs"); }

// Runs fn on the context's thread after what was posted before it.
void later(QObject* context, std::function<void()> fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

} // namespace

struct IvraControlController::Task {
    QUuid id;
    QString instruction;
    std::optional<QString> vaultPath;
    std::optional<QString> emailCacheDir;
    IvraEnvironment env;
    DoneFunction onDone;
    bool done = false; // the end is reported once, and never for a stopped task
    std::optional<IvraFault> fault;
};

IvraControlController::IvraControlController(std::shared_ptr<IvraRunning> runner, MacControlMCPServing* server,
                                             ResolveFunction resolveClaude, IvraEnvironment env, QString logDir,
                                             QObject* parent)
    : QObject(parent)
    , m_runner(std::move(runner))
    , m_server(server)
    , m_resolveClaude(std::move(resolveClaude))
    , m_env(std::move(env))
    , m_logDir(logDir.isEmpty() ? defaultLogDir() : std::move(logDir))
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_grants(&UserDefaults::standard())
    , m_sandboxProgram(IvraSandbox::locate())
{
    // At quit no event loop runs the usual teardown: a task still running
    // ends here, and its config file (the token) goes with it.
    QuitTasks::shared().add(QuitTasks::Stage::endAssistantTasks, QStringLiteral("control task"), this,
                            [this](const QDeadlineTimer&) { endNow(); });
    connect(m_grants, &UserDefaults::changed, this, &IvraControlController::grantsChanged);
}

IvraControlController::~IvraControlController()
{
    if (!m_activeID) return;
    if (m_handle) m_handle->cancel();
    m_server->setOnEvent({});
    m_server->setOnScreenshot({});
    m_server->stop({});
    m_server->removeSession(*m_activeID);
    MacControlMCPRegistration::removeTerminalConfig(*m_activeID);
}

QString IvraControlController::controlPrompt()
{
    return QStringLiteral(
        "You are controlling this computer (a Linux desktop) to accomplish a task for the user. You act ONLY through "
        "the computer-use tools (screenshot, click, double_click, move, drag, type, key, scroll) \u2014 you have no "
        "shell and no file access for this.\n"
        "\n"
        "Work in a tight loop:\n"
        "1. Take a screenshot and LOOK at it \u2014 read what's actually on screen before acting.\n"
        "2. Decide the single next action that moves toward the task.\n"
        "3. Perform it (prefer keyboard shortcuts over mouse hunting when they're reliable \u2014 e.g. Ctrl+T for a "
        "new tab, Ctrl+L to focus a URL bar).\n"
        "4. Take another screenshot to VERIFY the action did what you expected; if not, adjust.\n"
        "Repeat until the task is done, then stop. Don't take destructive or irreversible actions (deleting, sending, "
        "purchasing) unless the task explicitly asks for it.\n"
        "\n"
        "Task: ");
}

QStringList IvraControlController::ivraControlArgs(const QString& instruction, const QString& mcpConfigPath,
                                                   const std::optional<QString>& vaultPath,
                                                   const std::optional<QString>& emailCacheDir)
{
    QStringList args{QStringLiteral("-p"),          controlPrompt() + instruction,
                     QStringLiteral("--output-format"), QStringLiteral("stream-json"),
                     QStringLiteral("--verbose"),   QStringLiteral("--mcp-config"),
                     mcpConfigPath,                 QStringLiteral("--allowedTools")};
    for (const char* tool : {"screenshot", "click", "double_click", "move", "drag", "type", "key", "scroll"})
        args << QStringLiteral("mcp__corvanta-maccontrol__") + QLatin1String(tool);
    if (vaultPath) args << QStringLiteral("--add-dir") << *vaultPath;
    if (emailCacheDir) args << QStringLiteral("--add-dir") << *emailCacheDir;
    // Its feed shows only screen actions: a file it wrote would go unseen.
    // Reading stays: the vault and the mail cache are its to read.
    args << QStringLiteral("--disallowedTools") << QStringLiteral("Bash") << QStringLiteral("WebFetch")
         << QStringLiteral("WebSearch") << QStringLiteral("Task") << QStringLiteral("NotebookEdit")
         << QStringLiteral("Write") << QStringLiteral("Edit") << QStringLiteral("MultiEdit");
    // Its own MCP server stays: --strict-mcp-config keeps what --mcp-config names.
    return args + ivraJobLimits(kIvraReadingTools);
}

QString IvraControlController::logPath() const { return m_log ? m_log->fileName() : QString(); }

void IvraControlController::start(const QUuid& id, const QString& instruction,
                                  const std::optional<QString>& vaultPath,
                                  const std::optional<QString>& emailCacheDir, const IvraEnvironment& env,
                                  ScreenshotFunction onScreenshot, ActionFunction onAction, DoneFunction onDone)
{
    if (m_activeID) {
        if (onDone) onDone(false, kAlreadyRunning);
        return;
    }
    // The program's tool calls would fail one by one while it went on.
    if (!granted()) {
        if (onDone) onDone(false, kNotGranted);
        return;
    }
    // Unwrapped, the program would outlive an application that is killed.
    if (m_sandboxProgram.isEmpty()) {
        if (onDone) onDone(false, QStringLiteral("couldn't start the control task: ") + IvraSandbox::missingText());
        return;
    }
    m_activeID = id;
    auto task = std::make_shared<Task>();
    task->id = id;
    task->instruction = instruction;
    task->vaultPath = vaultPath;
    task->emailCacheDir = emailCacheDir;
    task->env = env;
    task->onDone = std::move(onDone);
    m_task = task;
    m_log = openLog();

    std::shared_ptr<QFile> log = m_log;
    m_server->setOnEvent([onAction = std::move(onAction), log](const QString& line) {
        if (onAction) onAction(line);
        if (log && log->isOpen()) {
            log->write(line.toUtf8() + '\n');
            log->flush();
        }
    });
    m_server->setOnScreenshot([onScreenshot = std::move(onScreenshot)](const QByteArray& png) {
        if (onScreenshot) onScreenshot(png);
    });
    QPointer<IvraControlController> self(this);
    later(this, [self, task] {
        if (self) self->launch(task);
    });
}

void IvraControlController::launch(const std::shared_ptr<Task>& task)
{
    QPointer<IvraControlController> self(this);
    enqueueServerOp([self, task](std::function<void()> next) {
        self->m_server->start(self->m_port, [self, task, next](std::expected<void, MacControlMCPServerError> started) {
            if (!self) return next();
            if (!started) {
                finish(self, task, false, kServerFailed);
                return next();
            }
            // Stopped while the server started: nothing is written or run.
            if (self->m_activeID != task->id) return next();
            const QString url = self->m_server->url(task->id);
            const auto config = MacControlMCPRegistration::writeTerminalConfig(url, task->id);
            if (!config) {
                finish(self, task, false, kConfigFailed);
                return next();
            }
            // Named as the job finds it: only the file itself is bound for it.
            const QString configPath = QFileInfo(*config).canonicalFilePath();
            const QStringList args =
                ivraControlArgs(task->instruction, configPath, task->vaultPath, task->emailCacheDir);
            const QString program = self->m_resolveClaude ? self->m_resolveClaude() : QStringLiteral("claude");
            // Started on the main thread: bwrap's parent-death signal follows
            // the thread that started it, and this one lasts as long as the
            // application. Nothing is writable but the job's own state copy
            // (its transcript goes with it) and temporary folder; of the
            // network it reaches the model and its own endpoint.
            IvraRunOptions options(IvraConfinement::readOnly());
            options.sandboxProgram = self->m_sandboxProgram;
            options.readable = QStringList{configPath};
            if (task->vaultPath) options.readable << *task->vaultPath;
            if (task->emailCacheDir) options.readable << *task->emailCacheDir;
            options.loopbackPorts = QList<quint16>{quint16(QUrl(url).port(0))};
            options.onFault = [task](const IvraFault& fault) {
                later(QCoreApplication::instance(), [task, fault] { task->fault = fault; });
            };
            // The program's output is not read: what it did shows in its tool calls.
            self->m_handle = self->m_runner->run(
                program, args, task->vaultPath.value_or(Paths::home()), task->env, {},
                [self, task](int status) {
                    // The exit may come from another thread.
                    later(QCoreApplication::instance(), [self, task, status] {
                        if (task->fault && task->fault->kind == IvraFault::Kind::output)
                            return finish(self, task, false, task->fault->reason);
                        if (task->fault)
                            return finish(self, task, false, kExitedWithError + QStringLiteral(": ") + task->fault->reason);
                        finish(self, task, status == 0,
                               status == 0 ? std::nullopt : std::optional<QString>(kExitedWithError));
                    });
                },
                options);
            next();
        });
    });
}

void IvraControlController::finish(QPointer<IvraControlController> self, const std::shared_ptr<Task>& task, bool ok,
                                   const std::optional<QString>& error)
{
    if (task->done) return;
    task->done = true;
    if (auto onDone = std::exchange(task->onDone, {})) onDone(ok, error);
    if (self) self->teardown(task->id);
}

void IvraControlController::teardown(const QUuid& id)
{
    if (m_activeID != id) return;
    // The process is not signalled here: a finished task has ended already,
    // and stop() signals it itself.
    m_handle.reset();
    m_activeID.reset();
    m_task.reset();
    m_server->setOnEvent({});
    m_server->setOnScreenshot({});
    if (m_log) {
        m_log->close();
        m_log.reset();
    }
    // The file with the token goes now, whatever becomes of the server's
    // stop: at quit it would never run.
    MacControlMCPRegistration::removeTerminalConfig(id);
    MacControlMCPServing* server = m_server;
    enqueueServerOp([server, id](std::function<void()> next) {
        server->stop([server, id, next] {
            server->removeSession(id);
            next();
        });
    });
}

void IvraControlController::stop(const QUuid& id)
{
    if (m_activeID != id) return;
    // The caller answers a stop itself; the exit that follows reports nothing.
    if (m_task) m_task->done = true;
    if (m_handle) m_handle->cancel();
    teardown(id);
}

bool IvraControlController::granted() const
{
    return ControlGrants::screenRecording(*m_grants) && ControlGrants::accessibility(*m_grants);
}

void IvraControlController::grantsChanged(const QString& key)
{
    if (key != QLatin1String(ControlGrants::screenRecordingKey) && key != QLatin1String(ControlGrants::accessibilityKey))
        return;
    if (!m_activeID || !m_task || granted()) return;
    const std::shared_ptr<Task> task = m_task;
    // Ended as refused; its exit, when it comes, reports nothing more.
    if (m_handle) m_handle->cancel();
    finish(QPointer<IvraControlController>(this), task, false, kNotGranted);
}

void IvraControlController::endNow()
{
    if (!m_activeID) return;
    stop(*m_activeID);
}

std::unique_ptr<QFile> IvraControlController::openLog()
{
    // The log holds every typed text, passwords included: only this user may read it.
    QDir().mkpath(QFileInfo(m_logDir).absolutePath());
    if (!Paths::privateFolder(m_logDir)) return nullptr;
    const QString stamp = m_clock().toUTC().toString(Qt::ISODate).replace(u':', u'-');
    // A second task in the same second gets a log of its own.
    for (int n = 1; n <= 1000; ++n) {
        const QString path = m_logDir + u'/' + stamp + (n > 1 ? u'-' + QString::number(n) : QString())
            + QStringLiteral(".log");
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) continue;
        auto file = std::make_unique<QFile>(path);
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return file;
        if (!QFileInfo::exists(path)) return nullptr;
    }
    return nullptr;
}

void IvraControlController::enqueueServerOp(ServerOp op)
{
    m_serverOps.push_back(std::move(op));
    QPointer<IvraControlController> self(this);
    later(this, [self] {
        if (self) self->runServerOps();
    });
}

void IvraControlController::runServerOps()
{
    if (m_serverOpRunning || m_serverOps.empty()) return;
    m_serverOpRunning = true;
    ServerOp op = std::move(m_serverOps.front());
    m_serverOps.pop_front();
    QPointer<IvraControlController> self(this);
    auto called = std::make_shared<bool>(false);
    op([self, called] {
        if (*called || !self) return;
        *called = true;
        self->m_serverOpRunning = false;
        later(self, [self] {
            if (self) self->runServerOps();
        });
    });
}
