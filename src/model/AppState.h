#pragma once

#include "model/AgentKind.h"
#include "model/AgentSession.h"
#include "model/ChatStyle.h"
#include "model/GitRunner.h"
#include "model/GitWorktreeError.h"
#include "model/PersistedSession.h"
#include "model/RecentDirectories.h"
#include "model/SessionBackup.h"
#include "model/SessionStore.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

class GitStatusMonitor;
class UserDefaults;

// Sessions are shared: views and tasks may hold one after it left the list.
// The object itself is deleted later, on the event loop.
using AgentSessionPtr = QSharedPointer<AgentSession>;

// Which sessions a sidebar drag reorders; every session counts either way.
enum class ProjectGroupScope { all };

using WorktreeSessionResult = std::expected<AgentSessionPtr, GitWorktreeError>;

// The observable root model: the ordered open sessions, the selection, recent
// folders and recently closed sessions. Every change of the list and every
// assignment of the selection is saved at once. One per process; main thread
// only.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<AgentSessionPtr> sessions READ sessions NOTIFY sessionsChanged)
    Q_PROPERTY(std::optional<QUuid> selectedSessionID READ selectedSessionID WRITE setSelectedSessionID NOTIFY selectedSessionIDChanged)
    Q_PROPERTY(RecentDirectories* recents READ recents CONSTANT)
    Q_PROPERTY(QList<PersistedSession> recentlyClosed READ recentlyClosed NOTIFY recentlyClosedChanged)
    Q_PROPERTY(std::optional<QString> worktreeRemovalError READ worktreeRemovalError WRITE setWorktreeRemovalError NOTIFY worktreeRemovalErrorChanged)
    Q_PROPERTY(std::optional<QString> pendingWorktreeBase READ pendingWorktreeBase WRITE setPendingWorktreeBase NOTIFY pendingWorktreeBaseChanged)
    Q_PROPERTY(bool showingBackupPicker READ showingBackupPicker WRITE setShowingBackupPicker NOTIFY showingBackupPickerChanged)

public:
    // Everything a test or a benchmark may want to replace; the defaults are
    // the application's own.
    struct Options {
        UserDefaults* defaults = nullptr;              // the standard store
        std::optional<QString> backupDirectory;        // SessionBackup::defaultDirectory()
        SessionBackup::Clock backupClock;              // the system clock
        QString home;                                  // the user's home folder
        std::optional<GitRunner> gitRunner;            // GitRunner::live()
        std::chrono::milliseconds gitInterval{2000};
        std::function<ChatStyle()> defaultChatStyle;   // AppearanceManager::shared().chatStyle()
        // The folders' git polls wait for startGitMonitors(): the application
        // starts them once its window is on screen.
        bool holdGitMonitors = false;
    };

    explicit AppState(QObject* parent = nullptr);
    explicit AppState(Options options, QObject* parent = nullptr);
    ~AppState() override;

    const QList<AgentSessionPtr>& sessions() const { return m_sessions; }
    std::optional<QUuid> selectedSessionID() const { return m_selectedSessionID; }
    RecentDirectories* recents() const { return m_recents; }
    const QList<PersistedSession>& recentlyClosed() const { return m_recentlyClosed; }
    std::optional<QString> worktreeRemovalError() const { return m_worktreeRemovalError; }
    std::optional<QString> pendingWorktreeBase() const { return m_pendingWorktreeBase; }
    bool showingBackupPicker() const { return m_showingBackupPicker; }
    SessionStore& store() { return m_store; }
    SessionBackup& backup() { return *m_backup; }

    // Saves on every call, also for the value already held, and clears the
    // newly selected session's needsAttention; notifies only on a change.
    void setSelectedSessionID(const std::optional<QUuid>& id);
    void setWorktreeRemovalError(const std::optional<QString>& text);
    void setPendingWorktreeBase(const std::optional<QString>& folder);
    void setShowingBackupPicker(bool on);

    // The session with this id, or null.
    AgentSessionPtr session(const QUuid& id) const;
    AgentSessionPtr selectedSession() const;

    // Appends, selects and returns a new session; its folder goes first among
    // the recent folders. A chat-style session starts its agent at once.
    AgentSessionPtr createSession(AgentKind kind, const std::optional<QString>& name, const QString& directory,
                                  const std::optional<QString>& existingClaudeSessionId = std::nullopt,
                                  const std::optional<ChatStyle>& style = std::nullopt);
    // Makes a session, or, when one is open in this folder and it is a git
    // repository, offers a worktree through pendingWorktreeBase.
    void createSessionOrOfferWorktree(AgentKind kind, const QString& directory,
                                      const std::optional<ChatStyle>& style = std::nullopt);
    // A session in a new worktree of the repository; finishes on the main
    // thread. Nothing is made when git fails.
    QFuture<WorktreeSessionResult> createWorktreeSession(const QString& base);
    // A fresh conversation in place of the selected session.
    AgentSessionPtr clearSelectedSession();
    // Closes the session; removeWorktree also removes a worktree this
    // program made (failures land in worktreeRemovalError).
    void removeSession(AgentSession* session, bool removeWorktree = false);
    void reopenLastClosed();
    // Adds the sessions of a backup snapshot that are not open yet.
    void restoreFromBackup(const QList<PersistedSession>& entries);
    // Saves the open list and the selection, and records a snapshot.
    void persistOpenSessions();
    // Moves every session of folder `dir` before the sessions of `before`
    // (or to the end).
    void moveProjectGroup(ProjectGroupScope scope, const QString& dir, const std::optional<QString>& before);

    // The stored form of a live session.
    static PersistedSession snapshot(const AgentSession& session);

    // The monitor that watches a folder (by canonical path), for tests and views.
    GitStatusMonitor* gitMonitor(const QString& directory) const;
    int gitMonitorCount() const { return int(m_gitMonitors.size()); }
    // Starts the git polls held back at construction, and every later one.
    void startGitMonitors();

signals:
    // Emitted on every change of the list, also when it compares equal.
    void sessionsChanged();
    void selectedSessionIDChanged();
    void recentlyClosedChanged();
    void worktreeRemovalErrorChanged();
    void pendingWorktreeBaseChanged();
    void showingBackupPickerChanged();
    void isRestoringChanged();

private:
    void restoreSessions();
    AgentSessionPtr makeSession(const QString& name, const QString& directory, ChatStyle style,
                                bool continueConversation, const std::optional<QString>& acpSessionId);
    AgentSessionPtr makeRestoredSession(const PersistedSession& stored);
    void reconcileGitMonitors();
    void pushRecentlyClosed(const PersistedSession& entry);
    // A session gone for good: its previews and its browser (page, token, config file).
    void dropSessionResources(const QUuid& id);
    void setRecentlyClosed(const QList<PersistedSession>& list);
    void setIsRestoring(bool on);
    // A session whose worktree stays (git refused) can be reopened: it joins
    // the recently closed list then.
    void startWorktreeRemoval(const WorktreeInfo& worktree, const PersistedSession& closed);
    // Rule for every change of the list: save, reconcile, notify.
    void setSessions(QList<AgentSessionPtr> sessions);
    ChatStyle defaultChatStyle() const;

    Options m_options;
    GitRunner m_gitRunner;
    QList<AgentSessionPtr> m_sessions;
    std::optional<QUuid> m_selectedSessionID;
    RecentDirectories* m_recents = nullptr;
    QList<PersistedSession> m_recentlyClosed;
    std::optional<QString> m_worktreeRemovalError;
    std::optional<QString> m_pendingWorktreeBase;
    SessionStore m_store;
    std::unique_ptr<SessionBackup> m_backup;
    bool m_isRestoring = false;
    QMap<QString, GitStatusMonitor*> m_gitMonitors;
    bool m_showingBackupPicker = false;
};

// The group order with `moving` put before `before` (or at the end).
QStringList reorderedGroupOrder(const QStringList& order, const QString& moving, const std::optional<QString>& before);
// Positions with a true flag take the reordered indices in turn; the others
// keep their own position.
QList<int> splicedOrder(const QList<bool>& scopeFlags, const QList<int>& reorderedInScopeIndices);
