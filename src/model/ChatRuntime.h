#pragma once

#include "model/AgentKind.h"
#include "model/AgentStatus.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// What the application model reads of a chat-style runtime. The runtime
// itself (the Agent Client Protocol session) lives with the agent runtimes
// and implements this; the model never links it directly.

struct SessionModeInfo {
    QString id;
    QString name;
    std::optional<QString> description;
    QJsonObject raw; // as the agent sent it
    bool operator==(const SessionModeInfo& o) const { return raw == o.raw && id == o.id && name == o.name && description == o.description; }
};

struct ModelInfoEntry {
    QString modelId;
    QString name;
    std::optional<QString> description;
    QJsonObject raw;
    bool operator==(const ModelInfoEntry& o) const { return raw == o.raw && modelId == o.modelId && name == o.name && description == o.description; }
};

struct UsageCost {
    double amount = 0;
    QString currency;
    bool operator==(const UsageCost&) const = default;
};

struct UsageReport {
    qint64 used = 0;
    qint64 size = 0;
    std::optional<UsageCost> cost;
    QJsonObject raw;
    bool operator==(const UsageReport&) const = default;
};

class ChatRuntime : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ChatRuntime() override = default;

    virtual AgentStatus status() const = 0;
    virtual std::optional<QString> errorText() const = 0;
    virtual std::optional<QString> agentTitle() const = 0;
    virtual std::optional<UsageReport> usage() const = 0;
    virtual QList<SessionModeInfo> availableModes() const = 0;
    virtual std::optional<QString> currentModeId() const = 0;
    virtual QList<ModelInfoEntry> availableModels() const = 0;
    virtual std::optional<QString> currentModelId() const = 0;
    // The protocol session id once the agent made or loaded the session.
    virtual std::optional<QString> sessionId() const = 0;
    // The stored conversation this runtime was made to resume, if any.
    virtual std::optional<QString> resumedSessionId() const = 0;

    virtual void selectMode(const QString& modeId) = 0;
    // Returns at once; the agent process ends shortly after.
    virtual void terminate() = 0;

signals:
    void statusChanged();
    void errorTextChanged();
    void agentTitleChanged();
    void usageChanged();
    void modesChanged();
    void modelsChanged();
    void sessionIdChanged();
};

// Makes the chat runtime of a new, cleared or rebuilt chat-style session. The
// agent runtimes install it at start-up (tests install their own); the caller
// owns the result.
using ChatRuntimeFactory = std::function<ChatRuntime*(AgentKind kind, const QString& workingDirectory,
                                                     const std::optional<QString>& existingSessionId)>;
