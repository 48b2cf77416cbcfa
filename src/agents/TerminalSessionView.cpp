/*
 * Keeps one bridge per session id in a static table that owns them. Bridges are made on demand and
 * removed on request, and each change is announced through one shared notifier.
 */
#include "agents/TerminalSessionView.h"

#include "agents/DropTargetView.h"
#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "model/AgentSession.h"
#include "model/RuntimeHooks.h"

namespace TerminalSessionView {

QHash<QUuid, TerminalBridge*>& bridges()
{
    static QHash<QUuid, TerminalBridge*> table;
    return table;
}

TerminalBridgesNotifier* bridgesNotifier()
{
    static TerminalBridgesNotifier notifier;
    return &notifier;
}

TerminalBridge* bridge(const QUuid& sessionId)
{
    return bridges().value(sessionId, nullptr);
}

TerminalBridge* ensureBridge(AgentSession* session)
{
    if (!session) return nullptr;
    // A second call for the same id returns the running bridge, so each session's shell starts
    // once.
    if (TerminalBridge* existing = bridge(session->id())) return existing;
    // No QObject parent: the table owns the bridge, and removeBridge is where it is deleted.
    auto* made = new TerminalBridge(session);
    bridges().insert(session->id(), made);
    emit bridgesNotifier()->changed();
    return made;
}

QWidget* makeView(AgentSession* session, QWidget* parent)
{
    TerminalBridge* b = ensureBridge(session);
    return new DropTargetView(b ? b->terminalView() : nullptr, parent);
}

void removeBridge(const QUuid& sessionId)
{
    // Taken out before terminating, so listeners told of the change no longer find it.
    TerminalBridge* b = bridges().take(sessionId);
    if (!b) return;
    emit bridgesNotifier()->changed();
    b->terminate();
    // Later: this may run inside one of the terminal's own callbacks.
    b->deleteLater();
}

void installHooks()
{
    // Through this hook an unknown id is ignored, as removeBridge ignores it.
    RuntimeHooks::shared().removeTerminalBridge = [](const QUuid& id) { removeBridge(id); };
}

} // namespace TerminalSessionView
