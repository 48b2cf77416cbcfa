#pragma once

#include "agents/PendingPermission.h"
#include "model/ChatMessage.h"
#include "model/ChatRuntime.h"
#include "platform/acp/AcpNotification.h"
#include "platform/acp/AcpSchema.h"

#include <QHash>
#include <QList>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AcpClient;
class ACPSessionDelegate;
class NpxPackage;

// The agent package run for chat-style sessions: downloaded code, so pinned
// to a tested version and raised deliberately.
inline constexpr const char* kClaudeAgentPackage = "@agentclientprotocol/claude-agent-acp@0.101.0";

// What a runtime takes from its surroundings; tests replace any of it.
struct ACPSessionOptions {
    std::function<QProcessEnvironment()> environment;        // default: ShellEnvironment::enriched()
    std::function<QList<acp::McpServerStdio>()> mcpServers;  // default: the shared MCP server store
    int initializeTimeoutMs = 30000;
    // The first start downloads the agent package through npx; that step has
    // its own limit and is not counted in the initialize time-out.
    int installTimeoutMs = 10 * 60 * 1000;
    QList<int> titlePollDelaysMs{500, 1500, 3000};
    int terminateGraceMs = 2000;
};

// The runtime of one chat-style session: one agent process for the project
// folder, spoken to over the Agent Client Protocol, and the observable state
// the chat pane draws. Prompts go to the agent one at a time from a queue.
//
// Transcript notifications: messagesChanged() when a message is appended or
// removed; messageUpdated(index) when a message grows or changes in place
// (streamed text, a tool call's progress), so a view redraws only that row.
// Streamed text is appended in place: a view should re-read the message it
// draws rather than keep copies of the list, which would make every chunk
// copy the message.
class ACPSession : public ChatRuntime {
    Q_OBJECT
    Q_PROPERTY(QList<ChatMessage> messages READ messages NOTIFY messagesChanged)
    Q_PROPERTY(AgentStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(std::optional<QString> errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(std::optional<QString> endText READ endText NOTIFY endTextChanged)
    Q_PROPERTY(std::optional<QString> agentTitle READ agentTitle NOTIFY agentTitleChanged)
    Q_PROPERTY(std::optional<UsageReport> usage READ usage NOTIFY usageChanged)
    Q_PROPERTY(QList<acp::AvailableCommand> availableCommands READ availableCommands NOTIFY availableCommandsChanged)
    Q_PROPERTY(QList<SessionModeInfo> availableModes READ availableModes NOTIFY modesChanged)
    Q_PROPERTY(std::optional<QString> currentModeId READ currentModeId NOTIFY modesChanged)
    Q_PROPERTY(QList<ModelInfoEntry> availableModels READ availableModels NOTIFY modelsChanged)
    Q_PROPERTY(std::optional<QString> currentModelId READ currentModelId NOTIFY modelsChanged)
    Q_PROPERTY(std::optional<PendingPermission> pendingPermission READ pendingPermission NOTIFY pendingPermissionChanged)
    Q_PROPERTY(std::optional<QString> sessionId READ sessionId NOTIFY sessionIdChanged)
    Q_PROPERTY(bool inFlight READ inFlight NOTIFY inFlightChanged)
    Q_PROPERTY(QStringList pendingPrompts READ pendingPrompts NOTIFY pendingPromptsChanged)

public:
    ACPSession(AgentKind kind, const QString& workingDirectory, const std::optional<QString>& existingSessionId,
               ACPSessionOptions options = defaultOptions(), QObject* parent = nullptr);
    ~ACPSession() override;

    // The options every runtime made without its own takes (the application's
    // factory among them); tests may change them.
    static ACPSessionOptions& defaultOptions();
    static QString npxNotFoundText();
    static QString notRunningText();
    // What the user reads when the agent ended by itself: what happened, its
    // last line of error output, and how to go on.
    static QString endNoticeText(int exitCode, bool crashed, const QString& lastOutput);

    // ChatRuntime
    AgentStatus status() const override { return m_status; }
    std::optional<QString> errorText() const override { return m_errorText; }
    std::optional<QString> agentTitle() const override { return m_agentTitle; }
    std::optional<UsageReport> usage() const override { return m_usage; }
    QList<SessionModeInfo> availableModes() const override { return m_availableModes; }
    std::optional<QString> currentModeId() const override { return m_currentModeId; }
    QList<ModelInfoEntry> availableModels() const override { return m_availableModels; }
    std::optional<QString> currentModelId() const override { return m_currentModelId; }
    std::optional<QString> sessionId() const override { return m_sessionId; }
    std::optional<QString> resumedSessionId() const override { return m_existingSessionId; }
    void selectMode(const QString& modeId) override;
    void terminate() override;

    const QList<ChatMessage>& messages() const { return m_messages; }
    // Set once the agent ended by itself after a good start; shown at the
    // end of the transcript, where the user is reading, not as the banner.
    const std::optional<QString>& endText() const { return m_endText; }
    const QList<acp::AvailableCommand>& availableCommands() const { return m_availableCommands; }
    const std::optional<PendingPermission>& pendingPermission() const { return m_pendingPermission; }
    bool inFlight() const { return m_inFlight; }
    const QStringList& pendingPrompts() const { return m_pendingPrompts; }
    AgentKind kind() const { return m_kind; }
    QString workingDirectory() const { return m_workingDirectory; }
    std::optional<QString> existingSessionId() const { return m_existingSessionId; }
    // The agent's process id while it runs, else 0.
    qint64 agentProcessId() const;
    // The process id of npx putting the agent package in place, else 0.
    qint64 installProcessId() const;

    void send(const QString& text);
    void cancel();
    void selectModel(const QString& modelId);
    // The user's answer to the waiting permission request; none dismisses it.
    void resolvePermission(const std::optional<acp::PermissionOption>& option);

    // The first executable `name` on the environment's search path.
    static std::optional<QString> resolveBinary(const QString& name, const QProcessEnvironment& environment);

    // Applies one notification of the agent to the session's state.
    void handle(const AcpNotification& notification);
    // Appends finished messages as they are, without an agent: for tests and
    // benchmarks that need a long transcript.
    void appendTranscript(const QList<ChatMessage>& messages);

signals:
    void messagesChanged();
    void endTextChanged();
    void messageUpdated(int index);
    void availableCommandsChanged();
    void pendingPermissionChanged();
    void inFlightChanged();
    void pendingPromptsChanged();

private:
    friend class ACPSessionDelegate;

    void start();
    void launchAgent(const QProcessEnvironment& env);
    void startFailed(const QString& text);
    void openProtocolSession();
    void newProtocolSession(const QList<acp::McpServerStdio>& servers);
    void sessionReady(const std::optional<acp::SessionModeState>& modes, const std::optional<acp::SessionModelState>& models);
    void sendAsync(const QString& text);
    void enqueue(const QString& text);
    void drainQueue();
    void endTurn(const std::optional<QString>& failure);
    void cancelAsync();
    void terminateAsync();
    void refreshTitleFromAgent();
    void pollTitle(int attempt, std::optional<QString> previous);
    void agentEnded();
    void releaseTerminals();
    void keepUnsentPrompts(const QStringList& prompts);
    void reportUnsent(qsizetype count);
    void parkPermission(const acp::RequestPermissionRequest& request, AcpReply<acp::RequestPermissionResponse> reply);
    // Clears the waiting permission request once it has been answered
    // elsewhere (the agent withdrew it).
    void dropAnsweredPermission();

    // Transcript updates of the agent.
    void applyUpdate(const acp::SessionUpdate& update);
    void appendAssistantText(const QString& chunk);
    void appendAssistantThinking(const QString& chunk);
    void applyToolCallUpdate(const acp::ToolCall& call);
    void applyToolCallDetails(const acp::ToolCallUpdate& update);
    void applyPlan(const QList<acp::PlanEntry>& entries);
    void attachToCurrentAssistant(const ToolCallSnapshot& snapshot);
    // Index of the current assistant message, or -1 when there is none.
    qsizetype currentAssistantIndex() const;
    void appendMessage(const ChatMessage& message);
    void startAssistantMessage(const ChatMessage::Block& first);
    // After a replay: a tool call still pending or running is shown failed.
    void failUnfinishedToolCalls();
    // Position of the card a tool-call update applies to, or {-1, -1}.
    std::pair<qsizetype, qsizetype> toolCardFor(const QString& id);

    void setStatus(AgentStatus status);
    void setErrorText(const QString& text);
    void setAgentTitle(const std::optional<QString>& title);
    void setSessionId(const std::optional<QString>& id);
    void setInFlight(bool inFlight);
    void setPendingPrompts(const QStringList& prompts);

    const AgentKind m_kind;
    const QString m_workingDirectory;
    const std::optional<QString> m_existingSessionId;
    const ACPSessionOptions m_options;
    AcpClient* m_client = nullptr;
    NpxPackage* m_package = nullptr;
    std::shared_ptr<ACPSessionDelegate> m_delegateBox;
    QMetaObject::Connection m_consumer;

    QList<ChatMessage> m_messages;
    AgentStatus m_status = AgentStatus::busy;
    std::optional<QString> m_errorText;
    std::optional<QString> m_endText;
    std::optional<QString> m_agentTitle;
    std::optional<UsageReport> m_usage;
    QList<acp::AvailableCommand> m_availableCommands;
    QList<SessionModeInfo> m_availableModes;
    std::optional<QString> m_currentModeId;
    QList<ModelInfoEntry> m_availableModels;
    std::optional<QString> m_currentModelId;
    std::optional<PendingPermission> m_pendingPermission;
    std::optional<QString> m_sessionId;
    bool m_inFlight = false;
    std::optional<QUuid> m_currentAssistantMessageID;
    // Where toolCardFor() found each call's card: a turn's updates would
    // otherwise scan every block of the message for each one. Dropped when a
    // message comes or goes; an id's entry when a card of that id is added.
    QHash<QString, std::pair<qsizetype, qsizetype>> m_toolCards;
    QStringList m_pendingPrompts;

    QStringList m_startupPrompts; // sent while the protocol session was being made
    bool m_started = false;
    bool m_startFailed = false;
    bool m_terminated = false;
    bool m_cancelling = false; // session/cancel sent; the turn has not ended yet
};
