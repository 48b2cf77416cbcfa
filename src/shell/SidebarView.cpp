#include "shell/SidebarView.h"

#include "model/AgentSession.h"
#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "shell/DropIndicator.h"
#include "shell/ProjectGroup.h"
#include "shell/ProjectGroupView.h"
#include "shell/SessionRowView.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"
#include "widgets/SymbolIcons.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The thin zone after the last group: a drop there moves a group to the end.
class EndZone : public QWidget {
public:
    explicit EndZone(SidebarView* sidebar) : QWidget(nullptr), m_sidebar(sidebar)
    {
        setAcceptDrops(true);
        setFixedHeight(14);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void syncState()
    {
        const bool target = m_sidebar->dropTargetDir() == projectDropEndZoneKey();
        if (target && !m_indicator)
            m_indicator = new DropIndicator(this);
        if (m_indicator)
            m_indicator->setActive(target);
    }
    bool showsDropIndicator() const { return m_indicator && !m_indicator->isHidden(); }

protected:
    void dragEnterEvent(QDragEnterEvent* e) override
    {
        if (!e->mimeData()->hasText())
            return e->ignore();
        e->acceptProposedAction();
        m_sidebar->setDropTargetDir(projectDropEndZoneKey());
    }
    void dragMoveEvent(QDragMoveEvent* e) override
    {
        if (e->mimeData()->hasText())
            e->acceptProposedAction();
        else
            e->ignore();
    }
    void dragLeaveEvent(QDragLeaveEvent* e) override
    {
        QWidget::dragLeaveEvent(e);
        m_sidebar->clearDropTargetDir(projectDropEndZoneKey());
    }
    void dropEvent(QDropEvent* e) override
    {
        if (!e->mimeData()->hasText())
            return e->ignore();
        e->acceptProposedAction();
        m_sidebar->dropGroup(e->mimeData()->text(), projectDropEndZoneKey());
    }

private:
    SidebarView* m_sidebar;
    DropIndicator* m_indicator = nullptr;
};

// The scroll area's own size hint measures the system font, which nothing
// else in the sidebar uses: loading it only for that slows the first picture.
// This one is the same hint, bounded by the rows' font.
class ListScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    QSize sizeHint() const override
    {
        const int h = QFontMetrics(ShellTheme::mono(ShellTheme::Weight::medium, 11)).height();
        const int f = 2 * frameWidth();
        QSize size(f, f);
        size += widget() ? widget()->sizeHint() : QSize(12 * h, 8 * h);
        if (verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn)
            size.rwidth() += verticalScrollBar()->sizeHint().width();
        if (horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn)
            size.rheight() += horizontalScrollBar()->sizeHint().height();
        return size.boundedTo(QSize(36 * h, 24 * h));
    }
};

// A child of a widget not yet on screen appears with it; showing it on its
// own would lay it out now and once more when the window first shows. Only a
// child hidden on purpose, or one added to a list already on screen, needs it.
void showWithList(QWidget* widget, bool listOnScreen)
{
    if (listOnScreen || (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)))
        widget->show();
}

} // namespace

SidebarView::SidebarView(AppState* state, std::function<void(AgentKind)> pickDirectoryAndCreate, QWidget* parent)
    : QWidget(parent), m_state(state), m_pickDirectoryAndCreate(std::move(pickDirectoryAndCreate))
{
    setFixedWidth(m_width);
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_topSpacer = new QWidget(this);
    m_topSpacer->setFixedHeight(topSpace());
    column->addWidget(m_topSpacer);

    m_scroll = new ListScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The sidebar paints its own background; the scroll area shows it through.
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(6, 0, 6, 0);
    m_listLayout->setSpacing(2);
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_list);
    m_list->setAutoFillBackground(false); // setWidget turned it on
    column->addWidget(m_scroll, 1);

    auto* bottom = new QHBoxLayout;
    m_footer = bottom;
    bottom->setContentsMargins(12, 10, 12, 10);
    bottom->setSpacing(0);
    m_newButton = new QToolButton(this);
    m_newButton->setText(QStringLiteral("New Claude"));
    m_newButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newButton->setCursor(Qt::PointingHandCursor);
    m_newButton->setFocusPolicy(Qt::NoFocus);
    m_newButton->setAutoRaise(true);
    connect(m_newButton, &QToolButton::clicked, this, [this] {
        if (m_pickDirectoryAndCreate)
            m_pickDirectoryAndCreate(AgentKind::claude);
    });
    bottom->addWidget(m_newButton);
    bottom->addStretch(1);
    m_hint = new QLabel(shortcutHint(), this);
    m_hint->setTextFormat(Qt::PlainText);
    bottom->addWidget(m_hint);
    column->addLayout(bottom);

    m_endZone = new EndZone(this);

    connect(state, &AppState::sessionsChanged, this, &SidebarView::rebuild);
    connect(state, &AppState::selectedSessionIDChanged, this, &SidebarView::syncSelection);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        applyTheme();
        update();
    });
    applyTheme();
    rebuild();
}

SidebarView::~SidebarView()
{
    // Without groups the end zone sits outside the list, owned by nobody else.
    if (!m_endZone->parent())
        delete m_endZone;
}

QString SidebarView::shortcutHint() const { return QStringLiteral("Ctrl+N"); }

namespace {

QList<SymbolIcons::Request> newButtonSymbols()
{
    return SymbolIcons::iconRequests(QStringLiteral("plus"), ShellTheme::accent(), 10, SymbolIcons::Weight::bold);
}

} // namespace

QList<SymbolIcons::Request> SidebarView::firstSymbols(const QList<AgentSession*>& sessions, qreal devicePixelRatio)
{
    // In the order the sidebar asks for them: its footer, its groups and
    // rows, then the status symbols, drawn when it is painted.
    QList<SymbolIcons::Request> symbols = newButtonSymbols();
    if (!sessions.isEmpty())
        symbols << ProjectGroupView::gripSymbol(devicePixelRatio) << ProjectGroupView::addSymbols()
                << SessionRowView::worktreeSymbol(devicePixelRatio);
    QList<std::pair<AgentStatus, bool>> states; // a handful at most
    for (const AgentSession* session : sessions) {
        const std::pair state{session->status(), session->needsAttention()};
        if (states.contains(state))
            continue;
        states.append(state);
        symbols << StatusIndicator::symbolFor(state.first, state.second, devicePixelRatio);
    }
    return symbols;
}

void SidebarView::applyTheme()
{
    const QColor accent = ShellTheme::accent();
    m_newButton->setFont(ShellTheme::mono(ShellTheme::Weight::medium, 11));
    m_newButton->setIcon(SymbolIcons::icon(newButtonSymbols()));
    m_newButton->setIconSize(QSize(SymbolIcons::sideFor(10), SymbolIcons::sideFor(10)));
    m_newButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; "
                                              "spacing: 6px; color: %1; }")
                                   .arg(accent.name()));
    m_hint->setFont(ShellTheme::mono(ShellTheme::Weight::medium, 9));
    QPalette pal = m_hint->palette();
    pal.setColor(QPalette::WindowText, ShellTheme::textTertiary());
    m_hint->setPalette(pal);
    fitFooter();
    QPalette sp = m_scroll->palette();
    sp.setColor(QPalette::Window, ShellTheme::sidebarBackground());
    m_scroll->setPalette(sp);
    // The scroll bar keeps the window colour its outline is drawn from.
    QPalette bp = m_scroll->verticalScrollBar()->palette();
    bp.setColor(QPalette::Window, ShellTheme::background());
    m_scroll->verticalScrollBar()->setPalette(bp);
}

int SidebarView::clampedWidth(int width) { return std::clamp(width, minimumWidth, maximumWidth); }

void SidebarView::setSidebarWidth(int width)
{
    const int w = clampedWidth(width);
    if (w == m_width)
        return;
    m_width = w;
    setFixedWidth(w);
    fitFooter();
    emit sidebarWidthChanged(w);
}

// The window keeps the system's title bar here, so no room is kept for
// window buttons above the list, in full screen either.
int SidebarView::topSpace() const { return 0; }

void SidebarView::setFullScreen(bool on)
{
    if (m_fullScreen == on)
        return;
    m_fullScreen = on;
    m_topSpacer->setFixedHeight(topSpace());
}

void SidebarView::setHoveredGroupDir(const QString& dir)
{
    m_hoveredGroupDir = dir;
    syncGroupStates();
}

void SidebarView::clearHoveredGroupDir(const QString& dir)
{
    // Another header may have taken the hover meanwhile; leave it.
    if (m_hoveredGroupDir == dir) {
        m_hoveredGroupDir.reset();
        syncGroupStates();
    }
}

void SidebarView::setDropTargetDir(const QString& key)
{
    m_dropTargetDir = key;
    syncGroupStates();
}

void SidebarView::clearDropTargetDir(const QString& key)
{
    if (m_dropTargetDir == key) {
        m_dropTargetDir.reset();
        syncGroupStates();
    }
}

void SidebarView::dropGroup(const QString& draggedKey, const QString& targetKey)
{
    const std::optional<QString> before =
        targetKey == projectDropEndZoneKey() ? std::nullopt : std::optional<QString>(targetKey);
    m_state->moveProjectGroup(ProjectGroupScope::all, draggedKey, before);
    m_dropTargetDir.reset();
    syncGroupStates();
}

void SidebarView::createInGroup(const QString& dir)
{
    m_state->createSessionOrOfferWorktree(AgentKind::claude, dir, AppearanceManager::shared().chatStyle());
}

QList<ProjectGroupView*> SidebarView::groupViews() const
{
    QList<ProjectGroupView*> views;
    for (const auto& g : m_groups)
        if (g)
            views << g;
    return views;
}

void SidebarView::syncGroupStates()
{
    for (const auto& g : m_groups)
        if (g)
            g->syncState();
    static_cast<EndZone*>(m_endZone)->syncState();
}

void SidebarView::syncSelection()
{
    const auto selected = m_state->selectedSessionID();
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it)
        it.value()->setSelected(selected && *selected == it.key());
}

void SidebarView::fitFooter()
{
    // "New Claude" never gets cut: the shortcut hint goes first when both do
    // not fit side by side, then the side margins give way down to 4 px.
    const int button = m_newButton->sizeHint().width();
    const bool both = button + 8 + m_hint->sizeHint().width() <= m_width - 24;
    m_hint->setVisible(both);
    const int side = both ? 12 : std::clamp((m_width - button) / 2, 4, 12);
    m_footer->setContentsMargins(side, 10, side, 10);
    m_newButton->setMinimumWidth(std::min(m_width - 2 * side, button));
}

QStringList SidebarView::groupKeys() const
{
    QStringList keys;
    for (const AgentSessionPtr& s : m_state->sessions())
        keys << ProjectGroup::keyFor(*s);
    return keys;
}

void SidebarView::regroupIfMoved()
{
    if (groupKeys() != m_shownKeys)
        rebuild();
}

void SidebarView::rebuild()
{
    const QList<ProjectGroup> groups = ProjectGroup::grouped(m_state->sessions());
    // A session's group can change without the list changing (its worktree
    // is recorded after it was added): the sidebar follows those fields too.
    m_shownKeys = groupKeys();
    for (const AgentSessionPtr& s : m_state->sessions())
        connect(s.data(), &AgentSession::worktreeChanged, this, &SidebarView::regroupIfMoved, Qt::UniqueConnection);

    // Rows of sessions still open move to their new group and keep their state.
    QHash<QUuid, SessionRowView*> keep;
    for (const ProjectGroup& g : groups)
        for (const AgentSessionPtr& s : g.sessions)
            if (auto* row = m_rows.take(s->id()))
                keep.insert(s->id(), row);
    for (SessionRowView* gone : std::as_const(m_rows)) {
        gone->hide();
        gone->setParent(nullptr);
        gone->deleteLater();
    }
    m_rows = keep;
    for (SessionRowView* row : std::as_const(m_rows))
        row->setParent(m_list);
    const bool onScreen = m_list->isVisible();

    // The list may be rebuilt from inside a drop on one of these groups.
    for (const auto& g : std::as_const(m_groups)) {
        if (!g)
            continue;
        m_listLayout->removeWidget(g);
        g->hide();
        g->deleteLater();
    }
    m_groups.clear();
    m_listLayout->removeWidget(m_endZone);

    const auto selected = m_state->selectedSessionID();
    int index = 0;
    for (const ProjectGroup& g : groups) {
        auto* view = new ProjectGroupView(this, g.dir, m_list);
        for (const AgentSessionPtr& s : g.sessions) {
            SessionRowView* row = m_rows.value(s->id());
            if (!row) {
                QWeakPointer<AgentSession> weak = s.toWeakRef();
                AppState* state = m_state;
                SessionRowView::Actions actions;
                actions.onSelect = [state, weak] {
                    if (auto s = weak.toStrongRef())
                        state->setSelectedSessionID(s->id());
                };
                actions.onClose = [state, weak] {
                    if (auto s = weak.toStrongRef())
                        state->removeSession(s.data(), false);
                };
                actions.onRename = [state] { state->persistOpenSessions(); };
                actions.onCloseRemovingWorktree = [state, weak] {
                    if (auto s = weak.toStrongRef())
                        state->removeSession(s.data(), true);
                };
                row = new SessionRowView(s.data(), selected && *selected == s->id(), actions, std::nullopt, view);
                m_rows.insert(s->id(), row);
            } else {
                row->setParent(view);
            }
            view->rowsLayout()->addWidget(row);
            showWithList(row, onScreen);
        }
        m_listLayout->insertWidget(index++, view);
        m_groups << view;
        showWithList(view, onScreen);
    }
    if (!groups.isEmpty()) {
        m_endZone->setParent(m_list);
        m_listLayout->insertWidget(index, m_endZone);
        showWithList(m_endZone, onScreen);
    } else {
        m_endZone->hide();
        m_endZone->setParent(nullptr);
    }
    syncSelection();
    syncGroupStates();
}

void SidebarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ShellTheme::sidebarBackground());
}
