/*
 * Owns the ordered list of shared AgentSession records, the selected id and the recently closed
 * list. Every change to the list goes through setSessions, which saves the open sessions, to both
 * the store and a backup, and reconciles one git monitor per canonical folder before notifying.
 * While m_isRestoring is set, saving and reconciling are skipped; the constructor restores with
 * that flag on and then does both once. Worktree sessions are built asynchronously by chaining git
 * futures and are answered through a shared promise.
 */
#include "model/AppState.h"

#include "platform/WhenFinished.h"

#include "model/AppearanceManager.h"
#include "model/GitStatusMonitor.h"
#include "model/PreviewCapture.h"
#include "model/RuntimeHooks.h"
#include "model/Worktrees.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QPromise>
#include <QSet>

namespace {

// An empty path counts as missing.
bool existsAt(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Sessions may be dropped from inside their own signal handlers, so the
// object goes on the event loop.
AgentSessionPtr share(AgentSession* session)
{
    // The custom deleter defers the actual delete to the event loop, whichever shared pointer goes
    // last.
    return AgentSessionPtr(session, &QObject::deleteLater);
}

} // namespace

AppState::AppState(QObject* parent)
    : AppState(Options{}, parent)
{
}

// The members are initialised in declaration order. The git runner comes from the options when one
// is given, else the live runner.
AppState::AppState(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_gitRunner(m_options.gitRunner ? *m_options.gitRunner : GitRunner::live())
    , m_recents(new RecentDirectories(m_options.defaults, this))
    , m_store(m_options.defaults)
    , m_backup(std::make_unique<SessionBackup>(m_options.backupDirectory, m_options.backupClock))
{
    // An empty home is filled in before anything derives paths from it.
    if (m_options.home.isEmpty()) m_options.home = Paths::home();
    // The recently closed list is loaded before restoreSessions so that it is already present when
    // restoring starts.
    m_recentlyClosed = m_store.decode(m_store.closedKey);
    restoreSessions();
}

AppState::~AppState()
{
    // The monitors are children of this object and are deleted with it; they are stopped first.
    for (auto* monitor : std::as_const(m_gitMonitors)) monitor->stop();
}

ChatStyle AppState::defaultChatStyle() const
{
    // An injected chooser in the options takes precedence over the appearance setting.
    if (m_options.defaultChatStyle) return m_options.defaultChatStyle();
    return AppearanceManager::shared().chatStyle();
}

// MARK: - Observable fields

void AppState::setSessions(QList<AgentSessionPtr> sessions)
{
    // There is no equality check, so every call saves, reconciles and emits. Reconciling before
    // the emit means listeners already see each session's monitor.
    m_sessions = std::move(sessions);
    persistOpenSessions();
    reconcileGitMonitors();
    emit sessionsChanged();
}

void AppState::setSelectedSessionID(const std::optional<QUuid>& id)
{
    // Saving and clearing attention run even when the id is unchanged; only the signal depends on
    // a change.
    const bool changed = m_selectedSessionID != id;
    m_selectedSessionID = id;
    persistOpenSessions();
    if (id) {
        // Selecting a session clears its attention flag.
        if (auto s = session(*id)) s->setNeedsAttention(false);
    }
    if (changed) emit selectedSessionIDChanged();
}

void AppState::setWorktreeRemovalError(const std::optional<QString>& text)
{
    if (m_worktreeRemovalError == text) return;
    m_worktreeRemovalError = text;
    emit worktreeRemovalErrorChanged();
}

void AppState::setPendingWorktreeBase(const std::optional<QString>& folder)
{
    if (m_pendingWorktreeBase == folder) return;
    m_pendingWorktreeBase = folder;
    emit pendingWorktreeBaseChanged();
}

void AppState::setShowingBackupPicker(bool on)
{
    if (m_showingBackupPicker == on) return;
    m_showingBackupPicker = on;
    emit showingBackupPickerChanged();
}

void AppState::setRecentlyClosed(const QList<PersistedSession>& list)
{
    if (m_recentlyClosed == list) return;
    m_recentlyClosed = list;
    emit recentlyClosedChanged();
}

void AppState::setIsRestoring(bool on)
{
    if (m_isRestoring == on) return;
    m_isRestoring = on;
    emit isRestoringChanged();
}

// A linear search by id; an empty pointer when no session has that id.
AgentSessionPtr AppState::session(const QUuid& id) const
{
    for (const auto& s : m_sessions) {
        if (s->id() == id) return s;
    }
    return {};
}

AgentSessionPtr AppState::selectedSession() const
{
    return m_selectedSessionID ? session(*m_selectedSessionID) : AgentSessionPtr();
}

GitStatusMonitor* AppState::gitMonitor(const QString& directory) const
{
    // The lookup is by canonical path, so two spellings of the same folder share one monitor.
    return m_gitMonitors.value(Paths::canonical(directory), nullptr);
}

// MARK: - Making sessions

AgentSessionPtr AppState::makeSession(const QString& name, const QString& directory, ChatStyle style,
                                      bool continueConversation, const std::optional<QString>& acpSessionId)
{
    AgentSession::Init init;
    init.name = name;
    init.workingDirectory = directory;
    init.style = style;
    init.continueConversation = continueConversation;
    if (style == ChatStyle::acp) {
        if (const auto& make = RuntimeHooks::shared().makeChatRuntime)
            init.acp = make(AgentKind::claude, directory, acpSessionId);
    }
    // The runtime is connected before its session is added to the list. The handler therefore
    // saves only while some listed session still owns this runtime, and ignores it otherwise.
    if (ChatRuntime* runtime = init.acp) {
        // The id the agent gives (new, loaded or a replacement) is stored at
        // once, so a quit before the next change of the list keeps it.
        connect(runtime, &ChatRuntime::sessionIdChanged, this, [this, runtime] {
            for (const auto& s : std::as_const(m_sessions)) {
                if (s->acp() == runtime) {
                    persistOpenSessions();
                    return;
                }
            }
        });
    }
    return share(new AgentSession(init));
}

AgentSessionPtr AppState::makeRestoredSession(const PersistedSession& stored)
{
    // Any style text other than "acp" restores as terminal. Terminal sessions continue their
    // conversation, and acp ones resume the stored session id instead.
    const ChatStyle style = stored.styleRaw == u"acp" ? ChatStyle::acp : ChatStyle::terminal;
    auto session = makeSession(Paths::lastPathComponent(stored.workingDirectory), stored.workingDirectory, style,
                               style == ChatStyle::terminal, style == ChatStyle::acp ? stored.acpSessionId : std::nullopt);
    session->setCustomName(stored.customName);
    session->setLocalhostURL(stored.localhostURL);
    // The worktree is restored only when both branch and path were stored; a missing created flag
    // reads as false.
    if (stored.worktreeBranch && stored.worktreePath) {
        session->setWorktree(WorktreeInfo{*stored.worktreeBranch, *stored.worktreePath,
                                          stored.worktreeCreatedByCorvanta.value_or(false), stored.worktreeBase});
    }
    return session;
}

PersistedSession AppState::snapshot(const AgentSession& session)
{
    PersistedSession p;
    p.workingDirectory = session.workingDirectory();
    p.styleRaw = rawValue(session.style());
    p.kindRaw = QStringLiteral("claude");
    p.customName = session.customName();
    p.localhostURL = session.localhostURL();
    // While the runtime is still starting, the conversation it resumes.
    if (const ChatRuntime* runtime = session.acp())
        p.acpSessionId = runtime->sessionId() ? runtime->sessionId() : runtime->resumedSessionId();
    if (const auto wt = session.worktree()) {
        p.worktreeBranch = wt->branch;
        p.worktreePath = wt->path;
        p.worktreeCreatedByCorvanta = wt->createdByCorvanta;
        p.worktreeBase = wt->base;
    }
    return p;
}

AgentSessionPtr AppState::createSession(AgentKind, const std::optional<QString>& name, const QString& directory,
                                        const std::optional<QString>& existingClaudeSessionId,
                                        const std::optional<ChatStyle>& style)
{
    // With no style given, the default style applies. An existing session id is passed on only for
    // acp.
    const ChatStyle chosen = style ? *style : defaultChatStyle();
    auto session = makeSession(name ? *name : Paths::lastPathComponent(directory), directory, chosen, false,
                               chosen == ChatStyle::acp ? existingClaudeSessionId : std::nullopt);
    auto list = m_sessions;
    list.append(session);
    setSessions(std::move(list));
    setSelectedSessionID(session->id());
    // The folder is recorded as recent after the session is listed and selected.
    m_recents->add(directory);
    return session;
}

AgentSessionPtr AppState::clearSelectedSession()
{
    if (!m_selectedSessionID) return {};
    const qsizetype index = [&] {
        for (qsizetype i = 0; i < m_sessions.size(); ++i) {
            if (m_sessions[i]->id() == *m_selectedSessionID) return i;
        }
        return qsizetype(-1);
    }();
    if (index < 0) return {};
    const AgentSessionPtr old = m_sessions[index];
    // The old session is stopped before it is replaced. The fresh one keeps its name, folder,
    // style and position, but starts a new conversation: no continue flag and no acp id.
    old->terminate();
    auto fresh = makeSession(old->name(), old->workingDirectory(), old->style(), false, std::nullopt);
    auto list = m_sessions;
    list[index] = fresh;
    setSessions(std::move(list));
    setSelectedSessionID(fresh->id());
    // The replaced id is unreachable from now on: what closing drops goes too.
    dropSessionResources(old->id());
    return fresh;
}

void AppState::removeSession(AgentSession* target, bool removeWorktree)
{
    if (!target) return;
    const QUuid id = target->id();
    // Keep the record alive through the steps below, if it is ours.
    const AgentSessionPtr held = session(id);
    const std::optional<WorktreeInfo> worktree = target->worktree();
    // A worktree is removed only when asked and when the worktree's created flag is set.
    const bool dropWorktree = removeWorktree && worktree && worktree->createdByCorvanta;
    const PersistedSession closed = snapshot(*target);
    // When the worktree is being removed, the closed entry is pushed only if removal fails (see
    // startWorktreeRemoval).
    if (!dropWorktree) pushRecentlyClosed(closed);
    target->terminate();
    if (dropWorktree) startWorktreeRemoval(*worktree, closed);

    auto list = m_sessions;
    // Removes every entry with this id.
    list.removeIf([&](const AgentSessionPtr& s) { return s->id() == id; });
    setSessions(std::move(list));

    dropSessionResources(id);

    // If the closed session was selected, the selection moves to the last remaining session, or to
    // none.
    if (m_selectedSessionID == id) {
        setSelectedSessionID(m_sessions.isEmpty() ? std::nullopt : std::optional<QUuid>(m_sessions.last()->id()));
    }
}

void AppState::dropSessionResources(const QUuid& id)
{
    // Previews are kept under home in .corvanta/previews.
    PreviewCapture::removePreviews(id, m_options.home + QStringLiteral("/.corvanta/previews"));
    RuntimeHooks::shared().removeBrowserSession(id);
}

void AppState::pushRecentlyClosed(const PersistedSession& entry)
{
    auto list = m_recentlyClosed;
    // One entry per folder: an older entry for the same directory is replaced by the new one at
    // the front.
    list.removeIf([&](const PersistedSession& p) { return p.workingDirectory == entry.workingDirectory; });
    list.prepend(entry);
    // Trims the oldest entries beyond the store's limit, then saves the list.
    if (list.size() > m_store.maxClosed) list.resize(m_store.maxClosed);
    setRecentlyClosed(list);
    m_store.encode(m_recentlyClosed, m_store.closedKey);
}

void AppState::reopenLastClosed()
{
    if (m_recentlyClosed.isEmpty()) return;
    auto list = m_recentlyClosed;
    // Takes the newest entry. The shortened list is saved before the session is rebuilt.
    const PersistedSession entry = list.takeFirst();
    setRecentlyClosed(list);
    m_store.encode(m_recentlyClosed, m_store.closedKey);
    auto session = makeRestoredSession(entry);
    auto sessions = m_sessions;
    sessions.append(session);
    setSessions(std::move(sessions));
    setSelectedSessionID(session->id());
}

// MARK: - Saving and restoring

void AppState::persistOpenSessions()
{
    // During restore the half-built list is not saved over the stored one.
    if (m_isRestoring) return;
    QList<PersistedSession> list;
    list.reserve(m_sessions.size());
    std::optional<int> selectedIndex;
    for (qsizetype i = 0; i < m_sessions.size(); ++i) {
        list.append(snapshot(*m_sessions[i]));
        // The selected position is the index of the first session with the selected id, or absent.
        if (!selectedIndex && m_selectedSessionID && m_sessions[i]->id() == *m_selectedSessionID)
            selectedIndex = int(i);
    }
    // Encoded once for both: this runs on every change, and at launch.
    const QByteArray data = PersistedSession::encodeList(list);
    m_store.saveOpenEncoded(data, selectedIndex);
    m_backup->recordEncoded(list, data);
}

void AppState::restoreSessions()
{
    setIsRestoring(true);
    const OpenLoad load = m_store.loadOpenOutcome();
    QList<PersistedSession> entries;
    bool fromBackup = false;
    // Only a loaded list is used directly. Any other outcome falls back to the newest good backup,
    // if there is one.
    if (load.kind == OpenLoad::Kind::list) {
        entries = load.sessions;
    } else if (auto good = m_backup->newestGood()) {
        entries = std::move(*good);
        fromBackup = true;
    }
    QList<AgentSessionPtr> restored;
    for (const auto& entry : std::as_const(entries)) {
        // Entries whose folder is gone or empty are dropped.
        if (existsAt(entry.workingDirectory)) restored.append(makeRestoredSession(entry));
    }
    // One assignment: saving and reconciling are off while restoring anyway.
    setSessions(std::move(restored));
    const auto index = m_store.loadSelectedIndex();
    // A stored index outside the restored list falls back to the first session.
    if (index && *index >= 0 && *index < m_sessions.size())
        setSelectedSessionID(m_sessions[*index]->id());
    else
        setSelectedSessionID(m_sessions.isEmpty() ? std::nullopt : std::optional<QUuid>(m_sessions.first()->id()));
    setIsRestoring(false);
    // A damaged list that nothing replaced stays as it is, for a later look.
    const bool keepDamaged = load.kind == OpenLoad::Kind::corrupt && !fromBackup && m_sessions.isEmpty();
    if (!keepDamaged) persistOpenSessions();
    // Called explicitly because setSessions skipped reconciling while the restore flag was on.
    reconcileGitMonitors();
}

void AppState::restoreFromBackup(const QList<PersistedSession>& entries)
{
    QSet<QString> openKeys;
    // Every open session counts with kind "claude", and an entry is skipped when its canonical
    // folder and kind match an open one.
    for (const auto& s : std::as_const(m_sessions))
        openKeys.insert(Paths::canonical(s->workingDirectory()) + QStringLiteral("|claude"));
    for (const auto& entry : entries) {
        // Each added entry goes through its own setSessions, so saving and reconciling run once
        // per entry.
        const QString key = Paths::canonical(entry.workingDirectory) + u'|' + entry.kindRaw;
        if (openKeys.contains(key)) continue;
        if (!existsAt(entry.workingDirectory)) continue;
        auto list = m_sessions;
        list.append(makeRestoredSession(entry));
        setSessions(std::move(list));
    }
    // Selects the last session only when nothing was selected before.
    if (!m_selectedSessionID)
        setSelectedSessionID(m_sessions.isEmpty() ? std::nullopt : std::optional<QUuid>(m_sessions.last()->id()));
}

void AppState::reconcileGitMonitors()
{
    // Deferred until restoring ends; restoreSessions calls this afterwards.
    if (m_isRestoring) return;
    // Each folder is resolved once: that reads the file system.
    const QList<AgentSessionPtr> sessions = m_sessions;
    QList<QString> folders;
    folders.reserve(sessions.size());
    for (const auto& s : sessions) folders.append(Paths::canonical(s->workingDirectory()));
    const QSet<QString> wanted(folders.cbegin(), folders.cend());
    // Monitors for folders that no open session uses are stopped and deleted later, from the event
    // loop.
    for (auto it = m_gitMonitors.begin(); it != m_gitMonitors.end();) {
        if (wanted.contains(it.key())) {
            ++it;
            continue;
        }
        GitStatusMonitor* monitor = it.value();
        monitor->stop();
        monitor->deleteLater();
        it = m_gitMonitors.erase(it);
    }
    for (const auto& path : std::as_const(wanted)) {
        if (m_gitMonitors.contains(path)) continue;
        auto* monitor = new GitStatusMonitor(path, m_gitRunner, this);
        monitor->setInterval(m_options.gitInterval);
        // With the hold option set, new monitors stay stopped until startGitMonitors.
        if (!m_options.holdGitMonitors) monitor->start();
        m_gitMonitors.insert(path, monitor);
    }
    // folders[i] is the canonical folder of sessions[i], so each session gets its own folder's
    // monitor.
    for (qsizetype i = 0; i < sessions.size(); ++i)
        sessions[i]->setGitMonitor(m_gitMonitors.value(folders[i], nullptr));
}

void AppState::startGitMonitors()
{
    // Clearing the hold also lets monitors made later start at once.
    m_options.holdGitMonitors = false;
    for (GitStatusMonitor* monitor : std::as_const(m_gitMonitors)) monitor->start();
}

// MARK: - Project groups

void AppState::moveProjectGroup(ProjectGroupScope, const QString& dir, const std::optional<QString>& before)
{
    // Groups are ordered by each folder's first appearance in the list.
    QStringList order;
    for (const auto& s : std::as_const(m_sessions)) {
        if (!order.contains(s->workingDirectory())) order.append(s->workingDirectory());
    }
    const QStringList reordered = reorderedGroupOrder(order, dir, before);
    if (reordered == order) return;
    QList<int> positions;
    // Collects session positions group by group, keeping each group's internal order.
    for (const auto& folder : reordered) {
        for (qsizetype i = 0; i < m_sessions.size(); ++i) {
            if (m_sessions[i]->workingDirectory() == folder) positions.append(int(i));
        }
    }
    // Every flag is true, so the result is positions itself. For example, [A1, B1, A2] with B
    // moved first gives [1, 0, 2].
    const QList<int> spliced = splicedOrder(QList<bool>(m_sessions.size(), true), positions);
    QList<AgentSessionPtr> list;
    list.reserve(spliced.size());
    for (int i : spliced) list.append(m_sessions[i]);
    setSessions(std::move(list));
}

QStringList reorderedGroupOrder(const QStringList& order, const QString& moving, const std::optional<QString>& before)
{
    // Moving before itself, or moving a folder not in the order, changes nothing.
    if ((before && *before == moving) || !order.contains(moving)) return order;
    QStringList out = order;
    out.removeAll(moving);
    const qsizetype at = before ? out.indexOf(*before) : -1;
    // A missing or unknown anchor appends the folder at the end. For example, [A, B, C] with C
    // before A gives [C, A, B].
    if (at < 0)
        out.append(moving);
    else
        out.insert(at, moving);
    return out;
}

QList<int> splicedOrder(const QList<bool>& scopeFlags, const QList<int>& reorderedInScopeIndices)
{
    QList<int> out;
    out.reserve(scopeFlags.size());
    qsizetype next = 0;
    // In-scope slots take the reordered indices in turn, and other slots keep their own index. For
    // example, flags [T, F, T] with [2, 0] give [2, 1, 0]; once the reordered list runs out,
    // in-scope slots keep their own index.
    for (qsizetype i = 0; i < scopeFlags.size(); ++i) {
        if (scopeFlags[i] && next < reorderedInScopeIndices.size())
            out.append(reorderedInScopeIndices[next++]);
        else
            out.append(int(i));
    }
    return out;
}

// MARK: - Worktree sessions

void AppState::createSessionOrOfferWorktree(AgentKind kind, const QString& directory, const std::optional<ChatStyle>& style)
{
    // A worktree is offered only when a session already uses exactly this directory string and a
    // .git entry exists there. The pending base is then set and no session is made.
    const bool open = std::any_of(m_sessions.cbegin(), m_sessions.cend(),
                                  [&](const AgentSessionPtr& s) { return s->workingDirectory() == directory; });
    if (open && QFileInfo::exists(directory + QStringLiteral("/.git"))) {
        setPendingWorktreeBase(directory);
        return;
    }
    createSession(kind, std::nullopt, directory, std::nullopt, style);
}

QFuture<WorktreeSessionResult> AppState::createWorktreeSession(const QString& base)
{
    // The promise is shared by both nested callbacks and outlives this call. The future is
    // returned at once and is resolved later, on this object's thread.
    auto promise = std::make_shared<QPromise<WorktreeSessionResult>>();
    promise->start();
    QFuture<WorktreeSessionResult> result = promise->future();
    const QString repoName = Paths::lastPathComponent(base);
    const QString home = m_options.home;
    const GitRunner runner = m_gitRunner;
    whenFinished(listBranchNames(base, runner), this, [this, promise, base, repoName, home, runner](const FutureOutcome<QSet<QString>>& existing) {
        // No outcome from listing branches is reported as cancelled.
        if (!existing) {
            promise->addResult(std::unexpected(GitWorktreeError::cancelled()));
            promise->finish();
            return;
        }
        // The branch name is chosen against the existing names.
        const QString branch = worktreeBranchName(repoName, *existing);
        const QString path = worktreeCheckoutPath(repoName, branch, home);
        whenFinished(addWorktree(base, path, branch, runner), this, [this, promise, base, repoName, branch, path](const FutureOutcome<WorktreeResult>& outcome) {
            // No answer is no worktree: never a session in a folder that may not exist.
            const WorktreeResult added = outcome.value_or(std::unexpected(GitWorktreeError::cancelled()));
            if (!added) {
                promise->addResult(std::unexpected(added.error()));
                promise->finish();
                return;
            }
            // The session is named after the repository and opens in the new checkout.
            auto session = createSession(AgentKind::claude, repoName, path, std::nullopt, std::nullopt);
            session->setWorktree(WorktreeInfo{branch, path, true, base});
            // Saved again because createSession saved before the worktree was set.
            persistOpenSessions();
            promise->addResult(WorktreeSessionResult(session));
            promise->finish();
        });
    });
    return result;
}

void AppState::startWorktreeRemoval(const WorktreeInfo& worktree, const PersistedSession& closed)
{
    whenFinished(removeWorktree(worktree.path, worktree.path, m_gitRunner), this,
                 [this, closed](const FutureOutcome<WorktreeResult>& outcome) {
                     // A missing outcome counts as a failure. On failure the closed entry is kept
                     // in recently closed and the error text is set; on success nothing more
                     // happens.
                     const WorktreeResult removed = outcome.value_or(std::unexpected(GitWorktreeError::cancelled()));
                     if (removed) return;
                     pushRecentlyClosed(closed);
                     setWorktreeRemovalError(QStringLiteral("Couldn't remove worktree: ") + removed.error().readableText());
                 });
}
