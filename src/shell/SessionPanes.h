#pragma once

#include <QUuid>

#include <functional>

class AgentSession;
class QWidget;

// Makers of the panes the detail area shows for a session. The defaults are
// the application's own; tests and benchmarks put in their own.
struct SessionPanes {
    using Maker = std::function<QWidget*(AgentSession* session, QWidget* parent)>;
    // The reclaim pane gets the action that hands the session's view back.
    using ReclaimMaker = std::function<QWidget*(AgentSession* session, std::function<void()> onReclaim, QWidget* parent)>;

    Maker terminal;       // the session's running terminal
    Maker chat;           // the chat pane of a chat-style session
    ReclaimMaker reclaim; // stands for the terminal while a phone drives it
    Maker localhostPanel; // beside the terminal, while its flag is set
    Maker browserPanel;   // beside the terminal, while its flag is set
    // Gives a phone-driven session back to this window.
    std::function<void(const QUuid& sessionId)> reclaimSession;

    static SessionPanes defaults();
};
