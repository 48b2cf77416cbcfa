#pragma once

#include <QHash>
#include <QObject>
#include <QUuid>

class AgentSession;
class QWidget;
class TerminalBridge;

// Tells views that read the table of bridges (a capture button enabled
// while its session has a terminal) that an entry came or went.
class TerminalBridgesNotifier : public QObject {
    Q_OBJECT
signals:
    void changed();
};

// Shows a terminal-style session's terminal, and holds the one runtime
// (bridge) of every such session, by session id, so that its shell keeps
// running while other sessions are shown and can be driven from elsewhere.
// Main thread only.
namespace TerminalSessionView {

// The table; the only owner of the bridges. Whoever adds a bridge here made
// it for that session id, and emits bridgesNotifier()->changed() after.
QHash<QUuid, TerminalBridge*>& bridges();
TerminalBridgesNotifier* bridgesNotifier();
TerminalBridge* bridge(const QUuid& sessionId);

// The session's bridge, made (and its shell started) when there is none.
TerminalBridge* ensureBridge(AgentSession* session);

// A new container around the session's terminal, starting it on first use.
// The same running terminal is shown again each time.
QWidget* makeView(AgentSession* session, QWidget* parent = nullptr);

// Removes and terminates the session's bridge; an unknown id is ignored.
void removeBridge(const QUuid& sessionId);

// Lets the application model end a session's terminal.
void installHooks();

} // namespace TerminalSessionView

inline void installTerminalHooks() { TerminalSessionView::installHooks(); }
