#pragma once

#include "shell/SessionPanes.h"

#include <QPointer>
#include <QWidget>

#include "model/AgentSession.h"
class GitChangesPanel;
class QSplitter;
class QVBoxLayout;

// The detail area for one session: its git changes strip over its pane (the
// terminal, with the side panels while their flags are set, or the chat).
// Made anew for each selected session, so nothing of one session's view state
// shows under another.
class SessionDetailView : public QWidget {
    Q_OBJECT
public:
    SessionDetailView(AgentSession* session, const SessionPanes& panes, QWidget* parent = nullptr);

    AgentSession* session() const { return m_session; }
    GitChangesPanel* gitPanel() const { return m_gitPanel; }
    // The pane under the strip: the terminal (or reclaim) pane, or the split.
    QWidget* pane() const { return m_pane; }
    QSplitter* split() const;
    // The panes left to right (one without the split).
    QList<QWidget*> paneParts() const { return m_parts; }

    static constexpr int minimumPaneWidth = 320;

private:
    void rebuildPane();
    QWidget* terminalOrReclaim(QWidget* parent);

    QPointer<AgentSession> m_session;
    SessionPanes m_panes;
    QVBoxLayout* m_layout;
    GitChangesPanel* m_gitPanel;
    QWidget* m_pane = nullptr;
    QList<QWidget*> m_parts;
};
