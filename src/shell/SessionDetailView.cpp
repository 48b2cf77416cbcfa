#include "shell/SessionDetailView.h"

#include "model/AgentSession.h"
#include "shell/GitChangesPanel.h"
#include "widgets/ShellTheme.h"

#include <QPainter>
#include <QSplitter>
#include <QVBoxLayout>

namespace {
// The terminal sits on the window background colour, edge to edge.
class TerminalBackdrop : public QWidget {
public:
    explicit TerminalBackdrop(QWidget* parent) : QWidget(parent)
    {
        // It covers its whole area: nothing under it needs painting first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), ShellTheme::hex(QStringLiteral("#161616"), QStringLiteral("#E8E8E8")));
    }
};
} // namespace

SessionDetailView::SessionDetailView(AgentSession* session, const SessionPanes& panes, QWidget* parent,
                                     bool deferTerminal)
    : QWidget(parent), m_session(session), m_panes(panes), m_terminalDeferred(deferTerminal)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_gitPanel = new GitChangesPanel(session->workingDirectory(), session->gitMonitor(), GitRunner::live(), this);
    m_layout->addWidget(m_gitPanel);
    connect(session, &AgentSession::gitMonitorChanged, this, [this] {
        if (m_session)
            m_gitPanel->setMonitor(m_session->gitMonitor());
    });
    if (session->style() == ChatStyle::terminal) {
        for (auto signal : {&AgentSession::viewDriverChanged, &AgentSession::showLocalhostPanelChanged,
                            &AgentSession::showBrowserPanelChanged})
            connect(session, signal, this, &SessionDetailView::rebuildPane);
    }
    rebuildPane();
}

void SessionDetailView::startTerminal()
{
    if (!m_terminalDeferred)
        return;
    m_terminalDeferred = false;
    QWidget* backdrop = m_pendingBackdrop;
    m_pendingBackdrop = nullptr;
    if (!backdrop || !m_session || !m_panes.terminal)
        return;
    if (QWidget* terminal = m_panes.terminal(m_session, backdrop)) {
        backdrop->layout()->addWidget(terminal);
        terminal->show();
    }
}

QSplitter* SessionDetailView::split() const { return qobject_cast<QSplitter*>(m_pane); }

QWidget* SessionDetailView::terminalOrReclaim(QWidget* parent)
{
    if (m_session->viewDriver().isMac()) {
        auto* backdrop = new TerminalBackdrop(parent);
        if (m_terminalDeferred)
            m_pendingBackdrop = backdrop;
        else if (m_panes.terminal)
            if (QWidget* terminal = m_panes.terminal(m_session, backdrop))
                backdrop->layout()->addWidget(terminal);
        return backdrop;
    }
    if (m_panes.reclaim)
        return m_panes.reclaim(m_session, parent);
    return new QWidget(parent);
}

void SessionDetailView::rebuildPane()
{
    if (!m_session)
        return;
    if (m_pane) {
        m_layout->removeWidget(m_pane);
        m_pane->hide();
        m_pane->deleteLater();
        m_pane = nullptr;
    }
    m_parts.clear();
    m_pendingBackdrop = nullptr;
    if (m_session->style() == ChatStyle::acp) {
        m_pane = m_panes.chat ? m_panes.chat(m_session, this) : new QWidget(this);
        m_parts << m_pane;
    } else if (!m_session->showLocalhostPanel() && !m_session->showBrowserPanel()) {
        m_pane = terminalOrReclaim(this);
        m_parts << m_pane;
    } else {
        auto* split = new QSplitter(Qt::Horizontal, this);
        split->setChildrenCollapsible(false);
        split->setHandleWidth(1);
        m_parts << terminalOrReclaim(split);
        if (m_session->showLocalhostPanel() && m_panes.localhostPanel)
            m_parts << m_panes.localhostPanel(m_session, split);
        if (m_session->showBrowserPanel() && m_panes.browserPanel)
            m_parts << m_panes.browserPanel(m_session, split);
        for (QWidget* part : std::as_const(m_parts)) {
            part->setMinimumWidth(minimumPaneWidth);
            split->addWidget(part);
        }
        m_pane = split;
    }
    m_layout->addWidget(m_pane, 1);
    m_pane->show();
}
