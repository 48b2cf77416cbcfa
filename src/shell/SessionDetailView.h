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
    // deferTerminal: the terminal pane waits for startTerminal(), so a window
    // being built for its first picture does not start the session's
    // terminal first; its place shows the terminal's background meanwhile.
    SessionDetailView(AgentSession* session, const SessionPanes& panes, QWidget* parent = nullptr,
                      bool deferTerminal = false);

    // Starts a terminal held back by deferTerminal (once; later calls do nothing).
    void startTerminal();
    bool isTerminalDeferred() const { return m_terminalDeferred; }

    AgentSession* session() const { return m_session; }
    GitChangesPanel* gitPanel() const { return m_gitPanel; }
    // The pane under the strip: the terminal (or reclaim) pane, or the split.
    QWidget* pane() const { return m_pane; }
    QSplitter* split() const;
    // The panes left to right (one without the split), shown or not.
    QList<QWidget*> paneParts() const { return m_parts; }

    static constexpr int minimumPaneWidth = 320;

    // As narrow as the terminal alone may be: the side panels give way to a
    // narrow window rather than widen it.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Each part of the split lives until its own reason to change: the
    // terminal (or reclaim) pane with the view driver, each side panel with
    // its flag, so opening one panel neither reloads nor re-detects another.
    void replaceTerminalPart();
    void updateSidePanels();
    void placeParts();
    // Shows as many side panels as fit beside the terminal at their minimum
    // widths, the earlier-opened first; the others are hidden until the
    // area is wide enough again.
    void fitSidePanels();
    QWidget* terminalOrReclaim(QWidget* parent);

    QPointer<AgentSession> m_session;
    SessionPanes m_panes;
    QVBoxLayout* m_layout;
    GitChangesPanel* m_gitPanel;
    QWidget* m_pane = nullptr;
    QList<QWidget*> m_parts;
    QPointer<QWidget> m_terminalPart;
    QPointer<QWidget> m_localhostPart;
    QPointer<QWidget> m_browserPart;
    QList<QPointer<QWidget>> m_openOrder; // side panels, first opened first
    bool m_terminalDeferred = false;
    QPointer<QWidget> m_pendingBackdrop; // waits for the deferred terminal
};
