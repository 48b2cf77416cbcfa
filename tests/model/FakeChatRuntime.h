/*
 * Provides a chat runtime whose getters return fields the test sets. Each setter changes one field
 * and emits the matching change signal, so the model reacts as it would to a real runtime.
 * selectMode and terminate also record that they were called. FakeRuntimeHooks swaps the shared
 * factory and bridge-removal hooks for recording ones in its constructor, and puts back the saved
 * copy in its destructor. It must therefore be created before the model asks for a runtime and
 * outlive every use of the hooks.
 */
#pragma once

#include "model/ChatRuntime.h"
#include "model/RuntimeHooks.h"

#include <QList>
#include <QPointer>

// A chat runtime without an agent: its fields are set by the test, and it
// records the calls the model makes. Like the real one, it has no session id
// until the test gives it one (the agent answering).
class FakeChatRuntime : public ChatRuntime {
public:
    FakeChatRuntime(const QString& dir = QString(), std::optional<QString> existing = std::nullopt)
        : workingDirectory(dir), existingSessionId(std::move(existing))
    {
    }

    AgentStatus status() const override { return m_status; }
    // No error text is ever reported.
    std::optional<QString> errorText() const override { return std::nullopt; }
    std::optional<QString> agentTitle() const override { return m_title; }
    std::optional<UsageReport> usage() const override { return m_usage; }
    QList<SessionModeInfo> availableModes() const override { return m_modes; }
    std::optional<QString> currentModeId() const override { return m_currentMode; }
    QList<ModelInfoEntry> availableModels() const override { return m_models; }
    std::optional<QString> currentModelId() const override { return m_currentModel; }
    std::optional<QString> sessionId() const override { return m_sessionId; }
    // This reports the id given at construction, while sessionId() stays empty until
    // setSessionId().
    std::optional<QString> resumedSessionId() const override { return existingSessionId; }

    void selectMode(const QString& modeId) override
    {
        selectedModes.append(modeId);
        m_currentMode = modeId;
        // The mode becomes current at once, as if the agent accepted it.
        emit modesChanged();
    }
    void terminate() override
    {
        ++terminateCount;
        // Each call counts, so terminating twice leaves terminateCount at 2, and the status
        // becomes exited.
        m_status = AgentStatus::exited;
        emit statusChanged();
    }

    void setStatus(AgentStatus s) { m_status = s; emit statusChanged(); }
    void setTitle(std::optional<QString> t) { m_title = std::move(t); emit agentTitleChanged(); }
    void setUsage(std::optional<UsageReport> u) { m_usage = std::move(u); emit usageChanged(); }
    void setModes(QList<SessionModeInfo> modes, std::optional<QString> current)
    {
        m_modes = std::move(modes);
        m_currentMode = std::move(current);
        emit modesChanged();
    }
    void setModels(QList<ModelInfoEntry> models, std::optional<QString> current)
    {
        m_models = std::move(models);
        m_currentModel = std::move(current);
        emit modelsChanged();
    }
    void setSessionId(std::optional<QString> id) { m_sessionId = std::move(id); emit sessionIdChanged(); }

    QString workingDirectory;
    std::optional<QString> existingSessionId;
    QStringList selectedModes;
    int terminateCount = 0;

private:
    AgentStatus m_status = AgentStatus::idle;
    std::optional<QString> m_title;
    std::optional<UsageReport> m_usage;
    QList<SessionModeInfo> m_modes;
    std::optional<QString> m_currentMode;
    QList<ModelInfoEntry> m_models;
    std::optional<QString> m_currentModel;
    std::optional<QString> m_sessionId;
};

// Installs a factory that makes FakeChatRuntimes and remembers them, and a
// terminal-bridge hook that records removals; restores the old hooks on exit.
struct FakeRuntimeHooks {
    FakeRuntimeHooks()
        : saved(RuntimeHooks::shared())
    {
        auto& hooks = RuntimeHooks::shared();
        // The agent kind is ignored: every kind gets a fake runtime.
        hooks.makeChatRuntime = [this](AgentKind, const QString& dir, const std::optional<QString>& existing) {
            auto* r = new FakeChatRuntime(dir, existing);
            made.append(r);
            return r;
        };
        hooks.removeTerminalBridge = [this](const QUuid& id) { removedBridges.append(id); };
    }
    ~FakeRuntimeHooks() { RuntimeHooks::shared() = saved; }

    // This returns null both when nothing was made and when the newest runtime has been deleted.
    FakeChatRuntime* last() const { return made.isEmpty() ? nullptr : made.last().data(); }

    RuntimeHooks saved;
    // QPointer makes a runtime deleted by its owner read as null rather than dangle.
    QList<QPointer<FakeChatRuntime>> made;
    QList<QUuid> removedBridges;
};
