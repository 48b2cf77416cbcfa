/*
 * Builds the detail area for one session: a git changes strip, and under it a single pane. A
 * chat-style session gets a chat pane that never changes. Any other session gets a terminal part
 * (a backdrop that holds the terminal, a reclaim view, or an empty placeholder) and optional
 * localhost and browser panels. The terminal part follows the session's view driver and each panel
 * follows its flag. placeParts then puts these parts either directly in the layout or side by side
 * in a horizontal QSplitter, and fitSidePanels hides the panels that do not fit at their minimum
 * widths.
 */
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
        // The fill colour is looked up on every paint, so a repaint is enough to follow a theme
        // change.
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
        // m_session is a QPointer, so this check skips the update once the session has been
        // destroyed.
        if (m_session)
            m_gitPanel->setMonitor(m_session->gitMonitor());
    });
    // The chat branch returns early, without connecting the view-driver or panel-flag signals, so
    // the side-panel flags have no effect on this view. When there is no chat maker, an empty
    // widget stands in its place.
    if (session->style() == ChatStyle::acp) {
        m_pane = m_panes.chat ? m_panes.chat(m_session, this) : new QWidget(this);
        m_parts << m_pane;
        m_layout->addWidget(m_pane, 1);
        return;
    }
    connect(session, &AgentSession::viewDriverChanged, this, &SessionDetailView::replaceTerminalPart);
    for (auto signal : {&AgentSession::showLocalhostPanelChanged, &AgentSession::showBrowserPanelChanged})
        connect(session, signal, this, &SessionDetailView::updateSidePanels);
    // The terminal part must exist before updateSidePanels, because that ends in placeParts, which
    // lays out whatever parts exist at that moment.
    m_terminalPart = terminalOrReclaim(this);
    updateSidePanels();
}

void SessionDetailView::startTerminal()
{
    if (!m_terminalDeferred)
        return;
    m_terminalDeferred = false;
    // The pending backdrop is taken and cleared before anything else, so a second call finds the
    // flag false and returns at once.
    QWidget* backdrop = m_pendingBackdrop;
    m_pendingBackdrop = nullptr;
    // No backdrop is pending when the view driver led to the reclaim pane, or when the QPointer
    // was cleared because the backdrop was destroyed. The flag is cleared all the same.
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
    // While startup is deferred, the backdrop is recorded for startTerminal and stays empty.
    // Otherwise the terminal maker fills it right away. A maker that returns null leaves only the
    // backdrop.
    if (m_session->viewDriver().isMac()) {
        auto* backdrop = new TerminalBackdrop(parent);
        if (m_terminalDeferred)
            m_pendingBackdrop = backdrop;
        else if (m_panes.terminal)
            if (QWidget* terminal = m_panes.terminal(m_session, backdrop))
                backdrop->layout()->addWidget(terminal);
        return backdrop;
    }
    if (m_panes.reclaim) {
        // The callback holds a QPointer and its own copy of reclaimSession, not this view. It may
        // run after the view is gone, and it then reports the session's id only while the session
        // still exists.
        QPointer<AgentSession> session(m_session);
        const auto reclaimSession = m_panes.reclaimSession;
        return m_panes.reclaim(m_session, [session, reclaimSession] {
            if (session && reclaimSession)
                reclaimSession(session->id());
        }, parent);
    }
    // With no reclaim maker, an empty widget keeps the terminal's place in the layout.
    return new QWidget(parent);
}

void SessionDetailView::replaceTerminalPart()
{
    if (!m_session)
        return;
    if (m_terminalPart) {
        // The old part is hidden at once and destroyed later by the event loop. Any pending
        // backdrop belonged to it, so that reference is dropped; a terminal that is still deferred
        // then waits in the new backdrop, if one is made.
        m_terminalPart->hide();
        m_terminalPart->deleteLater();
    }
    m_pendingBackdrop = nullptr;
    m_terminalPart = terminalOrReclaim(this);
    placeParts();
}

void SessionDetailView::updateSidePanels()
{
    if (!m_session)
        return;
    // follow makes a panel only when it is wanted, absent, and a maker exists. It removes a panel
    // only when the panel exists and is not wanted. Calling it again with an unchanged flag does
    // nothing, so a panel that is already open is never rebuilt. A panel is added to m_openOrder
    // only when the maker returned one.
    const auto follow = [this](QPointer<QWidget>& part, bool wanted, const SessionPanes::Maker& maker) {
        if (wanted && !part && maker) {
            part = maker(m_session, this);
            if (part)
                m_openOrder.append(part);
        } else if (!wanted && part) {
            m_openOrder.removeAll(part);
            part->hide();
            part->deleteLater();
            part = nullptr;
        }
    };
    follow(m_localhostPart, m_session->showLocalhostPanel(), m_panes.localhostPanel);
    follow(m_browserPart, m_session->showBrowserPanel(), m_panes.browserPanel);
    placeParts();
}

void SessionDetailView::placeParts()
{
    // m_parts is always ordered terminal, localhost, browser, whatever the order in which the
    // panels were opened.
    m_parts.clear();
    for (QWidget* part : {m_terminalPart.data(), m_localhostPart.data(), m_browserPart.data()})
        if (part)
            m_parts << part;
    QSplitter* existing = split();
    // With one part there is no split. The part replaces the pane directly, and its minimum width
    // drops back to 0 from the minimumPaneWidth a split gave it.
    if (m_parts.size() == 1) {
        QWidget* only = m_parts.first();
        if (m_pane == only)
            return;
        if (m_pane)
            m_layout->removeWidget(m_pane);
        only->setParent(this);
        only->setMinimumWidth(0);
        if (existing) {
            existing->hide();
            existing->deleteLater();
        }
        m_pane = only;
    } else {
        // An existing splitter is reused. insertWidget moves a widget that is already in the
        // splitter to the given index, so the splitter's order always matches m_parts.
        if (!existing) {
            if (m_pane)
                m_layout->removeWidget(m_pane);
            existing = new QSplitter(Qt::Horizontal, this);
            existing->setChildrenCollapsible(false);
            existing->setHandleWidth(1);
            m_pane = existing;
        }
        for (int i = 0; i < m_parts.size(); ++i) {
            // Each pane in a split has a minimum width of minimumPaneWidth, and because the
            // splitter's children cannot collapse, the splitter cannot shrink a pane below that.
            m_parts[i]->setMinimumWidth(minimumPaneWidth);
            existing->insertWidget(i, m_parts[i]);
            m_parts[i]->show();
        }
    }
    // The pane is added to the layout only when it is not already there, so reusing the same pane
    // never adds it twice.
    if (m_layout->indexOf(m_pane) < 0)
        m_layout->addWidget(m_pane, 1);
    m_pane->show();
    fitSidePanels();
}

QSize SessionDetailView::minimumSizeHint() const
{
    QSize hint = QWidget::minimumSizeHint();
    // With a split, only one pane's minimum width is asked for; fitSidePanels hides the panels
    // that do not fit.
    if (split())
        hint.setWidth(minimumPaneWidth);
    return hint;
}

void SessionDetailView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitSidePanels();
}

void SessionDetailView::fitSidePanels()
{
    QSplitter* splitter = split();
    if (!splitter)
        return;
    // Panels that were destroyed have left null QPointers in m_openOrder; these are dropped before
    // their widths are read.
    m_openOrder.removeAll(nullptr);
    // Example: terminal minimum 320, handle 1, two panels at 320, width 800. The first panel needs
    // 641, which fits, so it is shown. The second needs 962, so it is hidden. Once one panel does
    // not fit, room stays false and every later panel is hidden too. setVisible is called only
    // when isHidden() equals room, that is, when the panel's visibility differs from what it
    // should be.
    int needed = m_terminalPart ? m_terminalPart->minimumWidth() : 0;
    bool room = true;
    for (const QPointer<QWidget>& part : std::as_const(m_openOrder)) {
        needed += part->minimumWidth() + splitter->handleWidth();
        room = room && needed <= width();
        if (part->isHidden() == room)
            part->setVisible(room);
    }
}
