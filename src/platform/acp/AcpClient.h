#pragma once

#include "platform/acp/AcpError.h"
#include "platform/acp/AcpNotification.h"
#include "platform/acp/AcpRequestHandler.h"
#include "platform/acp/AcpSchema.h"

#include <QJsonValue>
#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QThread;
struct AcpClientShared;
class AcpConnectionWorker;

// The client side of an Agent Client Protocol connection: it starts the agent
// process and speaks JSON-RPC 2.0 with it, one message per line, over the
// process's standard input and output.
//
// The object lives on the main thread, and so do its callbacks and signals.
// The pipes are read, split and parsed on an I/O thread of the client's own;
// what arrives is applied on the main thread strictly in arrival order
// (responses and notifications alike), in slices that yield to the event loop
// so a flood of updates never freezes the window. Requests of the agent go
// to the request handler on the I/O thread.
//
// When the agent process ends, by itself or through terminate(), every request
// still waiting fails and notificationStreamEnded() is emitted once. The agent
// runs in a process group of its own; the whole group is ended with it, and
// destroying the client kills whatever is still running.
class AcpClient : public QObject {
    Q_OBJECT
public:
    template <class T>
    using Result = std::expected<T, AcpError>;
    template <class T>
    using Callback = std::function<void(Result<T>)>;

    explicit AcpClient(QObject* parent = nullptr);
    ~AcpClient() override;

    // The client refers to the handler only weakly: its owner keeps it alive.
    void setRequestHandler(std::weak_ptr<AcpRequestHandler> handler);

    // Starts the agent. The callback runs once the process runs or failed to start.
    void launch(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                const QProcessEnvironment& environment, Callback<void> done);

    // A request with an optional time limit in milliseconds; the callback runs
    // exactly once (unless the client is destroyed first).
    void request(const QString& method, const QJsonValue& params, Callback<QJsonValue> done,
                 std::optional<int> timeoutMs = std::nullopt);
    // A notification; false when there is no running agent to send it to.
    bool notify(const QString& method, const QJsonValue& params);

    // Typed requests of the protocol.
    void initialize(const acp::InitializeRequest& params, Callback<acp::InitializeResponse> done,
                    std::optional<int> timeoutMs = std::nullopt);
    void newSession(const acp::NewSessionRequest& params, Callback<acp::NewSessionResponse> done);
    void loadSession(const acp::LoadSessionRequest& params, Callback<acp::LoadSessionResponse> done);
    void prompt(const acp::PromptRequest& params, Callback<acp::PromptResponse> done);
    bool cancel(const acp::CancelNotification& params);
    void setSessionMode(const acp::SetSessionModeRequest& params, Callback<acp::EmptyResponse> done);
    void setSessionModel(const acp::SetSessionModelRequest& params, Callback<acp::EmptyResponse> done);
    void listSessions(const acp::ListSessionsRequest& params, Callback<acp::ListSessionsResponse> done);

    // Ends the agent: its input is closed and its process group asked to stop,
    // then killed after the grace period. `done` runs once it has ended
    // (at once, through the event loop, when nothing runs).
    void terminate(std::function<void()> done = {});
    void setTerminateGraceMs(int ms) { m_graceMs = ms; }

    bool isRunning() const { return m_state == State::running; }
    bool hasEnded() const { return m_state == State::ended; }
    // The agent's process id while it runs, else 0.
    qint64 processId() const { return m_pid; }
    // Once ended: how the agent process ended, for the user.
    QString endDescription() const { return m_endDescription; }
    // Once ended: the parts of that description, for a notice in words.
    struct EndInfo {
        int exitCode = 0;
        bool crashed = false;   // exitCode is then the signal
        bool requested = false; // terminate() asked for it
        QString lastOutput;     // the last non-empty line of its error output
    };
    std::optional<EndInfo> endInfo() const { return m_endInfo; }

signals:
    void notificationReceived(const AcpNotification& notification);
    void notificationStreamEnded();
    // The agent process ended; `requested` when terminate() asked for it.
    void processEnded(int exitCode, bool crashed, bool requested);

private:
    enum class State { idle, launching, running, ended };
    struct Pending;

    template <class T>
    void typedRequest(const QString& method, const QJsonObject& params, Callback<T> done,
                      std::optional<int> timeoutMs = std::nullopt);
    void drainInbox();
    void scheduleDrain();
    void finishAll(const AcpError& error);
    void failLater(Callback<QJsonValue> done, const AcpError& error);

    std::shared_ptr<AcpClientShared> m_shared;
    QThread* m_thread = nullptr;
    AcpConnectionWorker* m_worker = nullptr;
    State m_state = State::idle;
    bool m_terminateRequested = false;
    bool m_streamEnded = false;
    qint64 m_pid = 0;
    qint64 m_nextId = 0;
    int m_graceMs = 2000;
    QString m_endDescription;
    std::optional<EndInfo> m_endInfo;
    Callback<void> m_launchDone;
    std::vector<std::function<void()>> m_terminateDone;
    std::unordered_map<qint64, std::unique_ptr<Pending>> m_pending;
    struct LocalQueue;
    std::unique_ptr<LocalQueue> m_local;
};
