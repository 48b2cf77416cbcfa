/*
 * Fills a SessionPanes with the application's own makers. Each lambda builds a new view for the
 * given session under the given parent. The reclaim maker passes the onReclaim action on to
 * ReclaimView, and the browser maker wires the panel's close action to the session's browser-panel
 * flag.
 */
#include "shell/SessionPanes.h"

#include "agents/TerminalSessionView.h"
#include "browser/BrowserMCPServer.h"
#include "browser/BrowserPanelView.h"
#include "browser/LocalhostPanelView.h"
#include "model/AgentSession.h"
#include "transcript/ChatView.h"
#include "transcript/ReclaimView.h"

#include <QPointer>

SessionPanes SessionPanes::defaults()
{
    SessionPanes panes;
    panes.terminal = [](AgentSession* session, QWidget* parent) { return TerminalSessionView::makeView(session, parent); };
    panes.chat = [](AgentSession* session, QWidget* parent) { return new ChatView(session, parent); };
    panes.reclaim = [](AgentSession* session, std::function<void()> onReclaim, QWidget* parent) {
        return new ReclaimView(session, std::move(onReclaim), parent);
    };
    panes.localhostPanel = [](AgentSession* session, QWidget* parent) { return new LocalhostPanelView(session, parent); };
    panes.browserPanel = [](AgentSession* session, QWidget* parent) -> QWidget* {
        // The session's browser, made here when the agent has not used it yet.
        BrowserController* controller = BrowserMCPServer::shared().controller(session->id());
        // The close action holds a QPointer, so it clears the flag only while the session still
        // exists. Clearing the flag emits showBrowserPanelChanged, and a detail view that listens
        // to it then removes the panel.
        QPointer<AgentSession> guarded(session);
        return new BrowserPanelView(controller, [guarded] {
            if (guarded) guarded->setShowBrowserPanel(false);
        }, parent);
    };
    return panes;
}
