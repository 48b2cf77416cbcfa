#pragma once

#include "assistant/jobs/IvraRunning.h"
#include "assistant/control/MacControlMCPServing.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class UserDefaults;

// Runs one control task at a time: starts the control MCP server, gives the
// task's claude run a config that exposes only the eight computer-use
// tools, forwards each tool call as an action line (and to the run log) and
// each screenshot, and reports the end once. A stopped task reports nothing
// more: its caller answers the stop itself. A task runs only while the user
// grants control (ControlGrants), and confined under the sandbox program as
// the writing jobs are, with nothing writable but its own copy of the
// program's state, where its transcript (with its screenshots) stays and
// goes with it; of the network it reaches the model and its own endpoint.
// Main thread only.
class IvraControlController : public QObject {
    Q_OBJECT
public:
    using ResolveFunction = std::function<QString()>;
    using ScreenshotFunction = std::function<void(const QByteArray& png)>;
    using ActionFunction = std::function<void(const QString& line)>;
    using DoneFunction = std::function<void(bool ok, const std::optional<QString>& error)>;
    using Clock = std::function<QDateTime()>;

    static constexpr quint16 defaultPort = 8901;

    // `server` must outlive the controller. An empty logDir means
    // ~/.corvanta/ivra-control-runs. The grants are read from the standard
    // settings.
    IvraControlController(std::shared_ptr<IvraRunning> runner, MacControlMCPServing* server,
                          ResolveFunction resolveClaude, IvraEnvironment env, QString logDir = {},
                          QObject* parent = nullptr);
    ~IvraControlController() override;

    void start(const QUuid& id, const QString& instruction, const std::optional<QString>& vaultPath,
               const std::optional<QString>& emailCacheDir, const IvraEnvironment& env, ScreenshotFunction onScreenshot,
               ActionFunction onAction, DoneFunction onDone);
    // Ends the task when it is the running one; otherwise nothing.
    void stop(const QUuid& id);

    std::optional<QUuid> activeID() const { return m_activeID; }
    QString logDir() const { return m_logDir; }
    // The path of the running task's log, empty when it has none.
    QString logPath() const;

    // For tests: the port the server is started on (0: any free one) and the
    // clock that names the logs.
    void setPort(quint16 port) { m_port = port; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // The sandbox program (default: IvraSandbox::locate()); empty means it is
    // missing, and no task starts.
    void setSandboxProgram(const QString& path) { m_sandboxProgram = path; }

    static QString controlPrompt();
    static QStringList ivraControlArgs(const QString& instruction, const QString& mcpConfigPath,
                                       const std::optional<QString>& vaultPath,
                                       const std::optional<QString>& emailCacheDir);

private:
    struct Task;
    using ServerOp = std::function<void(std::function<void()> next)>;

    void launch(const std::shared_ptr<Task>& task);
    static void finish(QPointer<IvraControlController> self, const std::shared_ptr<Task>& task, bool ok,
                       const std::optional<QString>& error);
    void teardown(const QUuid& id);
    bool granted() const;
    // A grant taken back ends the running task as refused.
    void grantsChanged(const QString& key);
    // At quit or destruction: the task ends now, no exit will be heard.
    void endNow();
    std::unique_ptr<QFile> openLog();
    // Server starts and stops run one after another, each after the last has
    // finished, so a start never sees a server a pending stop is about to close.
    void enqueueServerOp(ServerOp op);
    void runServerOps();

    std::shared_ptr<IvraRunning> m_runner;
    MacControlMCPServing* m_server;
    ResolveFunction m_resolveClaude;
    IvraEnvironment m_env;
    QString m_logDir;
    std::optional<QUuid> m_activeID;
    std::shared_ptr<IvraProcessHandle> m_handle;
    std::shared_ptr<QFile> m_log;
    std::shared_ptr<Task> m_task;
    quint16 m_port = defaultPort;
    Clock m_clock;
    std::deque<ServerOp> m_serverOps;
    bool m_serverOpRunning = false;
    UserDefaults* m_grants;
    QString m_sandboxProgram;
};
