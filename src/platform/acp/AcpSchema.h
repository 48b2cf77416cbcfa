#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>

// The Agent Client Protocol messages this application sends and reads, as
// typed values. Decoding is strict: a missing required member, a wrong JSON
// type or a word the protocol does not define fails the whole value (optional
// members may be absent or null). Every decoded value keeps the object it was
// read from in `raw`, so what the agent sent can be held exactly.
//
// The protocol's schema is one vocabulary, so its small types share this file
// instead of one file each.
namespace acp {

using DecodeResult = std::expected<void, QString>;

// ---- content --------------------------------------------------------------

struct ContentBlock {
    enum class Type { text, image, audio, resourceLink, resource };
    Type type = Type::text;
    QString text; // for text blocks
    QJsonObject raw;

    static ContentBlock makeText(const QString& text);
    static std::expected<ContentBlock, QString> fromJson(const QJsonValue& v);
    QJsonObject toJson() const;
};

struct ToolCallContent {
    enum class Type { content, diff, terminal };
    Type type = Type::content;
    ContentBlock content;           // content
    QString path;                   // diff
    std::optional<QString> oldText; // diff; none for a new file
    QString newText;                // diff
    QString terminalId;             // terminal

    static std::expected<ToolCallContent, QString> fromJson(const QJsonValue& v);
};

enum class ToolKind { read, edit, delete_, move, search, execute, think, fetch, switchMode, plan, exitPlanMode, other };
std::optional<ToolKind> toolKindFromWire(const QString& word);
QString toolKindWire(ToolKind kind);

enum class ToolCallStatus { pending, inProgress, completed, failed };
std::optional<ToolCallStatus> toolCallStatusFromWire(const QString& word);
QString toolCallStatusWire(ToolCallStatus status);

struct ToolCall {
    QString toolCallId;
    std::optional<QString> title;
    std::optional<ToolKind> kind;
    std::optional<ToolCallStatus> status;
    QList<ToolCallContent> content;
    QJsonObject raw;

    static std::expected<ToolCall, QString> fromJson(const QJsonValue& v);
};

// Every field but the id is optional; an absent one leaves the call as it is.
struct ToolCallUpdate {
    QString toolCallId;
    std::optional<QString> title;
    std::optional<ToolKind> kind;
    std::optional<ToolCallStatus> status;
    std::optional<QList<ToolCallContent>> content;
    QJsonObject raw;

    static std::expected<ToolCallUpdate, QString> fromJson(const QJsonValue& v);
};

enum class PlanEntryStatus { pending, inProgress, completed, cancelled };
enum class PlanEntryPriority { low, medium, high };

struct PlanEntry {
    QString content;
    std::optional<QString> activeForm;
    PlanEntryStatus status = PlanEntryStatus::pending;
    PlanEntryPriority priority = PlanEntryPriority::medium;

    static std::expected<PlanEntry, QString> fromJson(const QJsonValue& v);
};

struct AvailableCommand {
    QString name;
    QString description;
    std::optional<QString> inputHint;
    QJsonObject raw;

    bool operator==(const AvailableCommand& o) const { return raw == o.raw; }
    static std::expected<AvailableCommand, QString> fromJson(const QJsonValue& v);
};

struct Cost {
    double amount = 0;
    QString currency;
};

struct UsageUpdate {
    qint64 used = 0;
    qint64 size = 0;
    std::optional<Cost> cost;
    QJsonObject raw;

    static std::expected<UsageUpdate, QString> fromJson(const QJsonValue& v);
};

// ---- modes and models -----------------------------------------------------

struct SessionMode {
    QString id;
    QString name;
    std::optional<QString> description;
    QJsonObject raw;
};

struct SessionModeState {
    QString currentModeId;
    QList<SessionMode> availableModes;

    static std::expected<SessionModeState, QString> fromJson(const QJsonValue& v);
};

struct ModelInfo {
    QString modelId;
    QString name;
    std::optional<QString> description;
    QJsonObject raw;
};

struct SessionModelState {
    QString currentModelId;
    QList<ModelInfo> availableModels;

    static std::expected<SessionModelState, QString> fromJson(const QJsonValue& v);
};

// ---- session updates ------------------------------------------------------

struct SessionUpdate {
    enum class Kind {
        userMessageChunk,
        agentMessageChunk,
        agentThoughtChunk,
        toolCall,
        toolCallUpdate,
        plan,
        availableCommandsUpdate,
        currentModeUpdate,
        configOptionUpdate,
        sessionInfoUpdate,
        usageUpdate,
    };
    Kind kind = Kind::agentMessageChunk;
    ContentBlock content;                     // the three chunk kinds
    ToolCall toolCall;                        // tool_call
    ToolCallUpdate toolCallUpdate;            // tool_call_update
    QList<PlanEntry> entries;                 // plan
    QList<AvailableCommand> availableCommands; // available_commands_update
    QString currentModeId;                    // current_mode_update
    QJsonArray configOptions;                 // config_option_update
    std::optional<QString> title;             // session_info_update
    std::optional<QString> updatedAt;         // session_info_update
    UsageUpdate usage;                        // usage_update

    static std::expected<SessionUpdate, QString> fromJson(const QJsonValue& v);
};

// Parameters of the "session/update" notification.
struct SessionNotification {
    QString sessionId;
    SessionUpdate update;

    static std::expected<SessionNotification, QString> fromJson(const QJsonValue& v);
};

// ---- client to agent ------------------------------------------------------

struct EnvVariable {
    QString name;
    QString value;
    bool operator==(const EnvVariable&) const = default;
};

// An MCP server the agent starts over standard input and output.
struct McpServerStdio {
    QString name;
    QString command;
    QStringList args;
    QList<EnvVariable> env;

    bool operator==(const McpServerStdio&) const = default;
    QJsonObject toJson() const;
};
QJsonArray toJson(const QList<McpServerStdio>& servers);

struct InitializeRequest {
    int protocolVersion = 1;
    bool readTextFile = true;
    bool writeTextFile = true;
    bool terminal = true;
    QString clientName;
    QString clientVersion;
    std::optional<QString> clientTitle;

    QJsonObject toJson() const;
};

struct InitializeResponse {
    int protocolVersion = 0;
    QJsonObject raw;

    static std::expected<InitializeResponse, QString> fromJson(const QJsonValue& v);
};

struct NewSessionRequest {
    QString cwd;
    QList<McpServerStdio> mcpServers;
    QJsonObject toJson() const;
};

struct NewSessionResponse {
    QString sessionId;
    std::optional<SessionModeState> modes;
    std::optional<SessionModelState> models;

    static std::expected<NewSessionResponse, QString> fromJson(const QJsonValue& v);
};

struct LoadSessionRequest {
    QString sessionId;
    QString cwd;
    QList<McpServerStdio> mcpServers;
    QJsonObject toJson() const;
};

struct LoadSessionResponse {
    std::optional<SessionModeState> modes;
    std::optional<SessionModelState> models;

    static std::expected<LoadSessionResponse, QString> fromJson(const QJsonValue& v);
};

struct PromptRequest {
    QString sessionId;
    QList<ContentBlock> prompt;
    QJsonObject toJson() const;
};

struct PromptResponse {
    QString stopReason;
    static std::expected<PromptResponse, QString> fromJson(const QJsonValue& v);
};

struct CancelNotification {
    QString sessionId;
    QJsonObject toJson() const;
};

struct SetSessionModeRequest {
    QString sessionId;
    QString modeId;
    QJsonObject toJson() const;
};

struct SetSessionModelRequest {
    QString sessionId;
    QString modelId;
    QJsonObject toJson() const;
};

struct ListSessionsRequest {
    QString cwd;
    std::optional<QString> cursor;
    QJsonObject toJson() const;
};

struct SessionInfo {
    QString sessionId;
    std::optional<QString> title;
};

struct ListSessionsResponse {
    QList<SessionInfo> sessions;
    std::optional<QString> nextCursor;

    static std::expected<ListSessionsResponse, QString> fromJson(const QJsonValue& v);
};

// An answer with no members ({}), for requests whose success is all that matters.
struct EmptyResponse {
    QJsonObject toJson() const { return {}; }
    static std::expected<EmptyResponse, QString> fromJson(const QJsonValue&) { return EmptyResponse{}; }
};

// ---- agent to client ------------------------------------------------------

struct ReadTextFileRequest {
    QString sessionId;
    QString path;
    std::optional<qint64> line;  // 1-based
    std::optional<qint64> limit; // number of lines
    static std::expected<ReadTextFileRequest, QString> fromJson(const QJsonValue& v);
    QJsonObject toJson() const;
};

struct ReadTextFileResponse {
    QString content;
    QJsonObject toJson() const;
};

struct WriteTextFileRequest {
    QString sessionId;
    QString path;
    QString content;
    static std::expected<WriteTextFileRequest, QString> fromJson(const QJsonValue& v);
};

struct CreateTerminalRequest {
    QString sessionId;
    QString command;
    QStringList args;
    QList<EnvVariable> env;
    std::optional<QString> cwd;
    std::optional<qint64> outputByteLimit;
    static std::expected<CreateTerminalRequest, QString> fromJson(const QJsonValue& v);
};

struct CreateTerminalResponse {
    QString terminalId;
    QJsonObject toJson() const;
};

// terminal/output, terminal/wait_for_exit, terminal/kill and terminal/release
// all carry only these two.
struct TerminalRequest {
    QString sessionId;
    QString terminalId;
    static std::expected<TerminalRequest, QString> fromJson(const QJsonValue& v);
};

struct TerminalExitStatus {
    std::optional<int> exitCode;
    std::optional<QString> signal;
    QJsonObject toJson() const;
};

struct TerminalOutputResponse {
    QString output;
    bool truncated = false;
    std::optional<TerminalExitStatus> exitStatus;
    QJsonObject toJson() const;
};

struct PermissionOption {
    QString optionId;
    QString name;
    QString kind; // "allow_once", "allow_always", "reject_once", "reject_always"
    QJsonObject raw;
    static std::expected<PermissionOption, QString> fromJson(const QJsonValue& v);
};

struct RequestPermissionRequest {
    QString sessionId;
    ToolCallUpdate toolCall;
    QList<PermissionOption> options;
    QJsonObject raw;
    static std::expected<RequestPermissionRequest, QString> fromJson(const QJsonValue& v);
};

struct RequestPermissionResponse {
    // The chosen option, or none when the request was cancelled.
    std::optional<QString> selectedOptionId;
    static RequestPermissionResponse selected(const QString& optionId) { return {optionId}; }
    static RequestPermissionResponse cancelled() { return {}; }
    QJsonObject toJson() const;
};

} // namespace acp
