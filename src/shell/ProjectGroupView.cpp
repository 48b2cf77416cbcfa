/*
 * Draws one project group in the sidebar: a header with a draggable title and an add button, above
 * a layout that holds the group's session rows. The title area paints its grip and uppercase
 * folder name into places kept by PaintedLayoutItems, not child widgets. Hover and drop-target
 * state are held by SidebarView: these views report enter, leave and drag events to it, and
 * syncState reads the state back to show the grip and the drop indicator. Dragging a title carries
 * the group's folder as text, and dropping it on a group calls dropGroup with both folders.
 */
#include "shell/ProjectGroupView.h"

#include "platform/Paths.h"
#include "shell/DropIndicator.h"
#include "widgets/IconButton.h"
#include "widgets/ElidedText.h"
#include "shell/PaintedLayoutItem.h"
#include "widgets/ShellTheme.h"
#include "shell/SidebarView.h"
#include "widgets/SymbolIcons.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The header's title area: hover shows the grip, dragging it drags the group.
class TitleArea : public QWidget {
public:
    TitleArea(SidebarView* sidebar, const QString& dir, QWidget* parent)
        : QWidget(parent), m_sidebar(sidebar), m_dir(dir)
    {
        setCursor(Qt::OpenHandCursor);
        setAttribute(Qt::WA_Hover);
        // The grip and the title are painted here, in places the layout keeps.
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 8, 0);
        row->setSpacing(3);
        // A default QSizePolicy is Fixed on both axes, so the grip takes exactly its fixed side.
        gripItem = new PaintedLayoutItem(this, QSizePolicy(), Qt::AlignVCenter);
        // The grip keeps its place when hidden so the title does not jump.
        gripItem->setRetainSizeWhenHidden(true);
        gripItem->setVisible(false);
        // The row layout takes ownership of both items and deletes them.
        row->addItem(gripItem);
        titleItem = new PaintedLayoutItem(this, QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed), Qt::AlignVCenter);
        row->addItem(titleItem);
        // The title item, at index 1, takes any width the grip and margins leave over.
        row->setStretch(1, 1);
    }

    void setGrip(const QPixmap& pixmap, int side)
    {
        grip = pixmap;
        // The pixmap's device-independent size becomes the hints, and the fixed side bounds it, so
        // the grip cell stays side by side at any pixel ratio.
        gripItem->setFixedSize(QSize(side, side));
        const QSize size = pixmap.deviceIndependentSize().toSize();
        gripItem->setHints(size, size);
        relayout();
    }
    void setGripVisible(bool visible)
    {
        // Only the grip's rectangle is repainted, because the retained size means the title never
        // moves.
        if (visible == gripItem->isVisible())
            return;
        gripItem->setVisible(visible);
        update(gripItem->rect());
    }
    void setTitle(const QString& text, const QFont& font, const QColor& color)
    {
        title.text = text;
        title.font = font;
        title.color = color;
        // The hints come from measuring the text in its font, so they must be redone whenever the
        // text, font or widget font changes.
        const auto [hint, minimum] = title.hints(this);
        titleItem->setHints(hint, minimum);
        relayout();
    }

    PaintedLayoutItem* gripItem;
    PaintedLayoutItem* titleItem;
    QPixmap grip;
    ElidedText title;

protected:
    void enterEvent(QEnterEvent* e) override
    {
        QWidget::enterEvent(e);
        m_sidebar->setHoveredGroupDir(m_dir);
    }
    void leaveEvent(QEvent* e) override
    {
        QWidget::leaveEvent(e);
        m_sidebar->clearHoveredGroupDir(m_dir);
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        // The press is accepted, so it does not reach the parent widgets.
        if (e->button() == Qt::LeftButton)
            m_pressPos = e->position().toPoint();
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        // A null press position means no press was recorded or this press has already started a
        // drag.
        if (!(e->buttons() & Qt::LeftButton) || m_pressPos.isNull())
            return;
        // Moves shorter than the platform's drag distance, measured as a Manhattan length, are
        // treated as a click.
        if ((e->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance())
            return;
        // Cleared first, so one press starts at most one drag.
        m_pressPos = {};
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setText(m_dir);
        drag->setMimeData(mime);
        drag->setPixmap(dragImage());
        // exec runs until the drop ends, with move as the default action.
        drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        m_pressPos = {};
        e->accept();
    }

    void changeEvent(QEvent* e) override
    {
        QWidget::changeEvent(e);
        // The title is measured in this widget's font, as a label would be.
        if (e->type() == QEvent::FontChange)
            setTitle(title.text, title.font, title.color);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The clip keeps a pixmap larger than the grip cell from drawing over the title.
        if (gripItem->isVisible() && !grip.isNull()) {
            p.save();
            p.setClipRect(gripItem->rect());
            style()->drawItemPixmap(&p, gripItem->rect(), Qt::AlignLeft | Qt::AlignVCenter, grip);
            p.restore();
        }
        title.paint(p, titleItem->rect(), this);
    }

private:
    void relayout()
    {
        // Invalidating makes the row ask the items for their new hints, and updateGeometry tells
        // the parent layout that this widget's hint changed.
        layout()->invalidate();
        updateGeometry();
        update();
    }

    QPixmap dragImage() const
    {
        const QFont font = ShellTheme::mono(ShellTheme::Weight::medium, 11);
        const QString text = Paths::lastPathComponent(m_dir);
        const QFontMetrics fm(font);
        // There are 6 pixels of padding on each side. Example: text 80 wide and 14 high gives
        // 92x26, which is 184x52 device pixels at a ratio of 2.
        const QSize size(fm.horizontalAdvance(text) + 12, fm.height() + 12);
        const qreal dpr = devicePixelRatioF();
        QPixmap pm(size * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QColor bg = ShellTheme::sidebarBackground();
        bg.setAlphaF(0.9f);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 4, 4);
        p.setFont(font);
        p.setPen(ShellTheme::text());
        p.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
        return pm;
    }

    SidebarView* m_sidebar;
    QString m_dir;
    QPoint m_pressPos;
};

} // namespace

ProjectGroupView::ProjectGroupView(SidebarView* sidebar, const QString& dir, QWidget* parent)
    : QWidget(parent), m_sidebar(sidebar), m_dir(dir)
{
    setAcceptDrops(true);
    // Fixed height: the group is as tall as its header and rows, and never stretched.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(6, 8, 6, 2);
    header->setSpacing(0);
    m_titleArea = new TitleArea(sidebar, dir, this);
    // The title is the folder's last path component in upper case; it is stored here and set on
    // the title area in applyTheme.
    m_titleText = Paths::lastPathComponent(dir).toUpper();
    header->addWidget(m_titleArea, 1);
    m_addButton = new IconButton(this);
    m_addButton->setCursor(Qt::PointingHandCursor);
    m_addButton->setFocusPolicy(Qt::NoFocus);
    // The add button creates a session in this group's folder through the sidebar.
    connect(m_addButton, &QToolButton::clicked, this, [this] { m_sidebar->createInGroup(m_dir); });
    header->addWidget(m_addButton, 0, Qt::AlignVCenter);
    column->addLayout(header);

    m_rows = new QVBoxLayout;
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(2);
    column->addLayout(m_rows);

    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &ProjectGroupView::applyTheme);
    applyTheme();
    // The initial grip and indicator state are read from the sidebar, which may already be
    // hovering over or targeting this folder.
    syncState();
}

SymbolIcons::Request ProjectGroupView::gripSymbol(qreal devicePixelRatio)
{
    return {QStringLiteral("equal"), ShellTheme::textTertiary(), SymbolIcons::sideFor(9), SymbolIcons::Weight::semibold,
            devicePixelRatio};
}

QList<SymbolIcons::Request> ProjectGroupView::addSymbols()
{
    return SymbolIcons::iconRequests(QStringLiteral("plus"), ShellTheme::textTertiary(), 9, SymbolIcons::Weight::bold);
}

void ProjectGroupView::applyTheme()
{
    QFont f = ShellTheme::mono(ShellTheme::Weight::semibold, 9);
    // A title font of semibold 9 with 0.5 pixel letter spacing.
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    // The cast holds because m_titleArea is always the TitleArea made in the constructor.
    auto* area = static_cast<TitleArea*>(m_titleArea);
    area->setTitle(m_titleText, f, ShellTheme::textTertiary());
    const SymbolIcons::Request grip = gripSymbol(devicePixelRatioF());
    // The grip's side also sizes the add icon, and the button is 4 pixels larger, so both sit on
    // the same scale.
    const int side = grip.side;
    area->setGrip(SymbolIcons::pixmap(grip), side);
    m_addButton->setIcon(SymbolIcons::icon(addSymbols()));
    m_addButton->setIconSize(QSize(side, side));
    m_addButton->setFixedSize(side + 4, side + 4);
}

QString ProjectGroupView::titleText() const { return m_titleText; }
bool ProjectGroupView::showsGrip() const { return static_cast<TitleArea*>(m_titleArea)->gripItem->isVisible(); }
bool ProjectGroupView::showsDropIndicator() const { return m_indicator && !m_indicator->isHidden(); }

void ProjectGroupView::syncState()
{
    // The grip is shown only while the sidebar's hovered group is this folder.
    static_cast<TitleArea*>(m_titleArea)->setGripVisible(m_sidebar->hoveredGroupDir() == m_dir);
    const bool target = m_sidebar->dropTargetDir() == m_dir;
    // Made when first needed: most groups are never a drop target.
    if (target && !m_indicator)
        m_indicator = new DropIndicator(this);
    // Once made, the indicator is kept and only switched on and off.
    if (m_indicator)
        m_indicator->setActive(target);
}

void ProjectGroupView::dragEnterEvent(QDragEnterEvent* event)
{
    // Any drag carrying text is accepted, not only group drags.
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Entering marks this group as the sidebar's drop target, and syncState then shows its
    // indicator.
    m_sidebar->setDropTargetDir(m_dir);
}

void ProjectGroupView::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasText())
        event->acceptProposedAction();
    else
        event->ignore();
}

void ProjectGroupView::dragLeaveEvent(QDragLeaveEvent* event)
{
    QWidget::dragLeaveEvent(event);
    // This passes its own folder when clearing the target.
    m_sidebar->clearDropTargetDir(m_dir);
}

void ProjectGroupView::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The dragged folder, taken from the drag's text, goes with this group's folder to the
    // sidebar, which does the move.
    m_sidebar->dropGroup(event->mimeData()->text(), m_dir);
}
