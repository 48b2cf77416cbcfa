#pragma once

#include "model/AgentKind.h"
#include "model/AgentStatus.h"
#include "model/ChatRuntime.h"
#include "model/ChatStyle.h"
#include "model/GitStatusMonitor.h"
#include "model/TerminalUsage.h"
#include "model/ViewDriver.h"
#include "model/WorktreeInfo.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

// One open agent session bound to one project folder. Made, replaced and
// dropped only by the application state; it never saves itself. Observable
// fields notify only on a real change, except gitMonitor. Main thread only.
class AgentSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(std::optional<QString> customName READ customName WRITE setCustomName NOTIFY customNameChanged)
    Q_PROPERTY(QString workingDirectory READ workingDirectory CONSTANT)
    Q_PROPERTY(AgentKind kind READ kind CONSTANT)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(ChatStyle style READ style CONSTANT)
    Q_PROPERTY(AgentStatus terminalStatus READ terminalStatus WRITE setTerminalStatus NOTIFY terminalStatusChanged)
    Q_PROPERTY(std::optional<TerminalUsage> terminalUsage READ terminalUsage WRITE setTerminalUsage NOTIFY terminalUsageChanged)
    Q_PROPERTY(bool needsAttention READ needsAttention WRITE setNeedsAttention NOTIFY needsAttentionChanged)
    Q_PROPERTY(bool muteAttention READ muteAttention WRITE setMuteAttention NOTIFY muteAttentionChanged)
    Q_PROPERTY(bool showLocalhostPanel READ showLocalhostPanel WRITE setShowLocalhostPanel NOTIFY showLocalhostPanelChanged)
    Q_PROPERTY(bool showBrowserPanel READ showBrowserPanel WRITE setShowBrowserPanel NOTIFY showBrowserPanelChanged)
    Q_PROPERTY(std::optional<QString> localhostURL READ localhostURL WRITE setLocalhostURL NOTIFY localhostURLChanged)
    Q_PROPERTY(ViewDriver viewDriver READ viewDriver WRITE setViewDriver NOTIFY viewDriverChanged)
    Q_PROPERTY(GitStatusMonitor* gitMonitor READ gitMonitor WRITE setGitMonitor NOTIFY gitMonitorChanged)
    Q_PROPERTY(std::optional<WorktreeInfo> worktree READ worktree WRITE setWorktree NOTIFY worktreeChanged)
    Q_PROPERTY(bool continueConversation READ continueConversation CONSTANT)
    Q_PROPERTY(ChatRuntime* acp READ acp CONSTANT)
    Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)
    Q_PROPERTY(AgentStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(std::optional<QString> hoverInfo READ hoverInfo NOTIFY hoverInfoChanged)
    Q_PROPERTY(std::optional<QString> currentModelName READ currentModelName NOTIFY currentModelNameChanged)

public:
    struct Init {
        QString name;             // base name (the folder's last component by default)
        QString workingDirectory; // kept exactly as given
        ChatStyle style = ChatStyle::terminal;
        bool continueConversation = false;
        // The chat runtime, for style acp; the session takes ownership.
        ChatRuntime* acp = nullptr;
        AgentKind kind = AgentKind::claude;
    };

    explicit AgentSession(const Init& init, QObject* parent = nullptr);
    ~AgentSession() override;

    QUuid id() const { return m_id; }
    QString name() const { return m_name; }
    std::optional<QString> customName() const { return m_customName; }
    QString workingDirectory() const { return m_workingDirectory; }
    AgentKind kind() const { return m_kind; }
    QDateTime createdAt() const { return m_createdAt; }
    ChatStyle style() const { return m_style; }
    AgentStatus terminalStatus() const { return m_terminalStatus; }
    std::optional<TerminalUsage> terminalUsage() const { return m_terminalUsage; }
    bool needsAttention() const { return m_needsAttention; }
    bool muteAttention() const { return m_muteAttention; }
    bool showLocalhostPanel() const { return m_showLocalhostPanel; }
    bool showBrowserPanel() const { return m_showBrowserPanel; }
    std::optional<QString> localhostURL() const { return m_localhostURL; }
    ViewDriver viewDriver() const { return m_viewDriver; }
    GitStatusMonitor* gitMonitor() const { return m_gitMonitor; }
    std::optional<WorktreeInfo> worktree() const { return m_worktree; }
    bool continueConversation() const { return m_continueConversation; }
    ChatRuntime* acp() const { return m_acp; }

    void setName(const QString& name);
    void setCustomName(const std::optional<QString>& name);
    void setTerminalStatus(AgentStatus status);
    void setTerminalUsage(const std::optional<TerminalUsage>& usage);
    void setNeedsAttention(bool on);
    void setMuteAttention(bool on);
    void setShowLocalhostPanel(bool on);
    void setShowBrowserPanel(bool on);
    void setLocalhostURL(const std::optional<QString>& url);
    void setViewDriver(const ViewDriver& driver);
    // Notifies on every write, also of the same monitor.
    void setGitMonitor(GitStatusMonitor* monitor);
    void setWorktree(const std::optional<WorktreeInfo>& worktree);

    // Custom name, else the agent's title, else name; "New session" when that
    // is just the folder's name.
    QString displayName() const;
    // The terminal status or the chat runtime's, by style.
    AgentStatus status() const;
    // Multi-line text of the sidebar's hover box; none when nothing is known.
    std::optional<QString> hoverInfo() const;
    // Display name of the chat runtime's current model.
    std::optional<QString> currentModelName() const;

    // Switches the chat runtime to its next mode, wrapping around.
    void cycleModeForward();
    // Stops the agent: the chat runtime, or the terminal runtime by id.
    // The record stays valid.
    void terminate();

signals:
    void nameChanged();
    void customNameChanged();
    void terminalStatusChanged();
    void terminalUsageChanged();
    void needsAttentionChanged();
    void muteAttentionChanged();
    void showLocalhostPanelChanged();
    void showBrowserPanelChanged();
    void localhostURLChanged();
    void viewDriverChanged();
    void gitMonitorChanged();
    void worktreeChanged();
    // Derived values; emitted whenever one of their inputs changed.
    void displayNameChanged();
    void statusChanged();
    void hoverInfoChanged();
    void currentModelNameChanged();

private:
    const QUuid m_id;
    QString m_name;
    std::optional<QString> m_customName;
    const QString m_workingDirectory;
    const AgentKind m_kind;
    const QDateTime m_createdAt;
    const ChatStyle m_style;
    AgentStatus m_terminalStatus = AgentStatus::idle;
    std::optional<TerminalUsage> m_terminalUsage;
    bool m_needsAttention = false;
    bool m_muteAttention = false;
    bool m_showLocalhostPanel = false;
    bool m_showBrowserPanel = false;
    std::optional<QString> m_localhostURL;
    ViewDriver m_viewDriver;
    QPointer<GitStatusMonitor> m_gitMonitor;
    std::optional<WorktreeInfo> m_worktree;
    const bool m_continueConversation;
    ChatRuntime* const m_acp;
};

// The lines of the hover box ("Model: ", "Context: ", "Cost: ", "Account: "),
// each only when its inputs are there; none without any line.
std::optional<QString> assembleHoverInfo(const std::optional<QString>& model, std::optional<qint64> usedTokens,
                                         std::optional<qint64> sizeTokens, std::optional<double> costAmount,
                                         const std::optional<QString>& costCurrency,
                                         const std::optional<QString>& account);

// Context window of a model id, by lower-cased substring.
qint64 mappedContextWindow(const QString& modelId);
