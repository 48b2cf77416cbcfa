#include "shell/SessionPanes.h"

#include "agents/TerminalSessionView.h"
#include "browser/BrowserMCPServer.h"
#include "browser/BrowserPanelView.h"
#include "browser/LocalhostPanelView.h"
#include "model/AgentSession.h"
#include "shell/PanePlaceholder.h"

#include <QPointer>

SessionPanes SessionPanes::defaults()
{
    SessionPanes panes;
    panes.terminal = [](AgentSession* session, QWidget* parent) { return TerminalSessionView::makeView(session, parent); };
    // The chat transcript, the reclaim pane and the browser panel come with
    // their own parts of the application; until then plain panes hold their place.
    panes.chat = [](AgentSession*, QWidget* parent) {
        return new PanePlaceholder(QStringLiteral("Chat sessions are not available in this version."), parent);
    };
    panes.reclaim = [](AgentSession*, QWidget* parent) {
        return new PanePlaceholder(QStringLiteral("This session is being driven from a phone."), parent);
    };
    panes.localhostPanel = [](AgentSession* session, QWidget* parent) { return new LocalhostPanelView(session, parent); };
    panes.browserPanel = [](AgentSession* session, QWidget* parent) -> QWidget* {
        // The session's browser, made here when the agent has not used it yet.
        BrowserController* controller = BrowserMCPServer::shared().controller(session->id());
        QPointer<AgentSession> guarded(session);
        return new BrowserPanelView(controller, [guarded] {
            if (guarded) guarded->setShowBrowserPanel(false);
        }, parent);
    };
    return panes;
}
