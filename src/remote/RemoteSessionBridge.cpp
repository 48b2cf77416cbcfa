#include "remote/RemoteSessionBridge.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "model/AppState.h"
#include "model/GitStatusMonitor.h"
#include "model/SerialQueue.h"
#include "model/ViewArbiter.h"

#include <QFileInfo>
#include <QSet>

#include <cmath>

namespace {

QString statusText(AgentStatus s)
{
    switch (s) {
    case AgentStatus::busy: return QStringLiteral("working");
    case AgentStatus::idle: return QStringLiteral("idle");
    case AgentStatus::exited: return QStringLiteral("exited");
    case AgentStatus::errored: return QStringLiteral("errored");
    }
    return QStringLiteral("idle");
}

QString lastPathComponent(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    return slash < 0 || p.size() == 1 ? p : p.mid(slash + 1);
}

} // namespace

RemoteSessionBridge::RemoteSessionBridge(AppState* appState, std::unique_ptr<PreviewController> preview,
                                         AssistantDependencies assistant)
    : m_appState(appState), m_preview(std::move(preview)), m_assistantParts(std::move(assistant)),
      m_assistantContext(std::make_unique<QObject>())
{
    if (!m_preview)
        m_preview = PreviewController::live(TailscaleServe(), std::make_shared<SerialQueue>(QStringLiteral("tailscale")));
    pruneIngestLeftovers();
    tidyOutbox();
}

RemoteSessionBridge::~RemoteSessionBridge()
{
    // A question outlives nobody who could hear its answer.
    if (m_ivra) m_ivra->cancel();
    for (auto it = m_subscriptions.cbegin(); it != m_subscriptions.cend(); ++it) {
        if (TerminalBridge* b = TerminalSessionView::bridge(it.key()))
            b->terminalView()->outputTap().removeSubscriber(it->token);
    }
}

AgentSession* RemoteSessionBridge::findSession(const QUuid& id) const
{
    if (!m_appState) return nullptr;
    return m_appState->session(id).data();
}

QList<SessionDTO> RemoteSessionBridge::sessions()
{
    QList<SessionDTO> out;
    if (!m_appState) return out;
    for (const AgentSessionPtr& s : m_appState->sessions()) {
        SessionDTO d;
        d.id = s->id();
        d.title = s->displayName();
        d.kind = QStringLiteral("claude");
        d.status = statusText(s->status());
        d.cwd = s->workingDirectory();
        if (GitStatusMonitor* m = s->gitMonitor(); m && m->status()) d.branch = m->status()->branch;
        if (const auto wt = s->worktree()) {
            d.worktree = wt->createdByCorvanta;
            d.base = wt->base;
        }
        out.append(d);
    }
    return out;
}

QList<FolderDTO> RemoteSessionBridge::listFolders()
{
    QList<FolderDTO> out;
    if (!m_appState) return out;
    QSet<QString> seen;
    auto add = [&](const QString& path) {
        if (path.isEmpty() || seen.contains(path)) return;
        seen.insert(path);
        out.append(FolderDTO{path, lastPathComponent(path)});
    };
    for (const AgentSessionPtr& s : m_appState->sessions()) add(s->workingDirectory());
    for (const QString& path : m_appState->recents()->directories()) add(path);
    return out;
}

std::optional<QUuid> RemoteSessionBridge::createSession(const QString& cwd, const QString&)
{
    if (!m_appState) return std::nullopt;
    const AgentSessionPtr s = m_appState->createSession(AgentKind::claude, std::nullopt, cwd);
    if (!s) return std::nullopt;
    return s->id();
}

void RemoteSessionBridge::renameSession(const QUuid& id, const QString& name)
{
    AgentSession* s = findSession(id);
    if (!s) return;
    const QString trimmed = name.trimmed();
    s->setCustomName(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
    m_appState->persistOpenSessions();
}

void RemoteSessionBridge::closeSession(const QUuid& id)
{
    AgentSession* s = findSession(id);
    if (!s) return;
    dropSubscription(id);
    m_appState->removeSession(s, false);
}

TerminalBridge* RemoteSessionBridge::liveBridge(const QUuid& id)
{
    AgentSession* s = findSession(id);
    if (!s || s->style() != ChatStyle::terminal) return nullptr;
    if (TerminalBridge* existing = TerminalSessionView::bridge(id)) return existing;
    TerminalBridge* made = TerminalSessionView::ensureBridge(s);
    if (!made) return nullptr;
    // Never shown, so no resize event reaches it: size the grid ourselves.
    MonitoredTerminalView* view = made->terminalView();
    view->setGeometry(0, 0, phoneViewWidth, phoneViewHeight);
    const QSizeF cell = view->cellSize();
    if (cell.width() > 0 && cell.height() > 0) {
        const int cols = int(std::floor(phoneViewWidth / cell.width()));
        const int rows = int(std::floor(phoneViewHeight / cell.height()));
        if (cols > 0 && rows > 0) view->resizeTerminal(cols, rows);
    }
    return made;
}

TerminalSize RemoteSessionBridge::sizeOf(TerminalBridge* bridge)
{
    return TerminalSize{bridge->terminalView()->columns(), bridge->terminalView()->rows()};
}

void RemoteSessionBridge::dropSubscription(const QUuid& id)
{
    const auto it = m_subscriptions.find(id);
    if (it == m_subscriptions.end()) return;
    const QUuid token = it->token;
    m_subscriptions.erase(it);
    if (TerminalBridge* b = TerminalSessionView::bridge(id)) b->terminalView()->outputTap().removeSubscriber(token);
}

void RemoteSessionBridge::subscribe(const QUuid& id, TerminalBridge* bridge, const QUuid& connectionID,
                                    OutputHandler onOutput)
{
    dropSubscription(id);
    const QUuid token = QUuid::createUuid();
    bridge->terminalView()->outputTap().setSubscriber(token, std::move(onOutput));
    m_subscriptions.insert(id, Subscription{connectionID, token});
}

std::optional<TerminalSize> RemoteSessionBridge::attach(const QUuid& id, const QUuid& connectionID,
                                                        OutputHandler onOutput)
{
    TerminalBridge* bridge = liveBridge(id);
    if (!bridge) return std::nullopt;
    if (AgentSession* s = findSession(id)) s->setNeedsAttention(false);
    subscribe(id, bridge, connectionID, std::move(onOutput));
    return sizeOf(bridge);
}

void RemoteSessionBridge::detach(const QUuid& id, const QUuid& connectionID)
{
    const auto it = m_subscriptions.constFind(id);
    if (it == m_subscriptions.cend() || it->connection != connectionID) return;
    dropSubscription(id);
}

void RemoteSessionBridge::input(const QUuid& id, const QByteArray& bytes)
{
    if (TerminalBridge* b = TerminalSessionView::bridge(id)) b->terminalView()->send(bytes);
}

void RemoteSessionBridge::resize(const QUuid& id, qint64 cols, qint64 rows)
{
    TerminalBridge* b = TerminalSessionView::bridge(id);
    if (!b || cols <= 0 || rows <= 0) return;
    // Clamped before narrowing, so that a huge value cannot wrap to a small one.
    b->terminalView()->resizeTerminal(int(qMin(cols, maxResize)), int(qMin(rows, maxResize)));
}

ViewDriver RemoteSessionBridge::currentDriver(const QUuid& id)
{
    AgentSession* s = findSession(id);
    return s ? s->viewDriver() : ViewDriver::mac();
}

std::optional<TerminalSize> RemoteSessionBridge::claimView(const QUuid& id, const QUuid& connectionID,
                                                           OutputHandler onOutput)
{
    TerminalBridge* bridge = liveBridge(id);
    if (!bridge) return std::nullopt;
    AgentSession* s = findSession(id);
    s->setNeedsAttention(false);
    s->setViewDriver(ViewArbiter::apply(ViewOwnershipEvent::claim(connectionID), s->viewDriver()));
    subscribe(id, bridge, connectionID, std::move(onOutput));
    bridge->forceRedraw();
    return sizeOf(bridge);
}

void RemoteSessionBridge::connectionGone(const QUuid& connectionID)
{
    if (!m_appState) return;
    const auto all = m_appState->sessions();
    for (const AgentSessionPtr& s : all) {
        if (!s->viewDriver().isRemote(connectionID)) continue;
        s->setViewDriver(ViewArbiter::apply(ViewOwnershipEvent::connectionGone(connectionID), s->viewDriver()));
        detach(s->id(), connectionID);
    }
}

std::optional<QUuid> RemoteSessionBridge::reclaim(const QUuid& id)
{
    AgentSession* s = findSession(id);
    if (!s) return std::nullopt;
    const ViewDriver before = s->viewDriver();
    s->setViewDriver(ViewArbiter::apply(ViewOwnershipEvent::reclaim(), before));
    dropSubscription(id);
    if (before.isRemote()) return before.connection();
    return std::nullopt;
}

void RemoteSessionBridge::startPreview(qint64 port, std::function<void(std::expected<QString, PreviewError>)> done)
{
    m_preview->start(port, std::move(done));
}

void RemoteSessionBridge::stopPreview(std::function<void()> done) { m_preview->stop(std::move(done)); }

PushRegistry& RemoteSessionBridge::pushRegistry() const
{
    if (!m_pushRegistry) m_pushRegistry = PushRegistry::makeDefault();
    return *m_pushRegistry;
}

LiveActivityRegistry& RemoteSessionBridge::liveActivityRegistry() const
{
    if (!m_liveActivityRegistry) m_liveActivityRegistry = LiveActivityRegistry::makeDefault();
    return *m_liveActivityRegistry;
}

void RemoteSessionBridge::readStoredListsAgain()
{
    if (m_pushRegistry) m_pushRegistry->readAgain();
    if (m_liveActivityRegistry) m_liveActivityRegistry->readAgain();
}

void RemoteSessionBridge::registerPush(const QString& secret) { pushRegistry().add(secret); }

void RemoteSessionBridge::registerLiveActivity(const QString& token) { liveActivityRegistry().add(token); }
