/*
 * Stands in a Qt box layout for one painted part, answering the layout's size queries exactly as
 * the item of a child widget would. The layout asks sizeHint, minimumSize, maximumSize and
 * expandingDirections to share out space, then calls setGeometry with the cell. setGeometry works
 * out where a widget aligned in that cell would sit, keeps that in m_rect for the owner to paint
 * into, and repaints the old and new places. After setHints, setFixedSize or setVisible the caller
 * must invalidate the layout, since nothing here does it.
 */
#include "shell/PaintedLayoutItem.h"

#include <QWidget>

// The arithmetic is the one the layouts apply to a child widget's item, so
// that a painted part lands on the pixel a widget would.

PaintedLayoutItem::PaintedLayoutItem(QWidget* owner, QSizePolicy policy, Qt::Alignment alignment)
    : m_owner(owner), m_policy(policy)
{
    // The alignment lives in the QLayoutItem base, and alignment() reads it back in the methods
    // below.
    setAlignment(alignment);
}

void PaintedLayoutItem::setHints(const QSize& sizeHint, const QSize& minimumSizeHint)
{
    m_sizeHint = sizeHint;
    m_minimumSizeHint = minimumSizeHint;
}

void PaintedLayoutItem::setFixedSize(const QSize& size)
{
    // With minimum equal to maximum, sizeHint is clamped to this: a hint of 20x12 with a fixed
    // size of 9x9 gives 9x9.
    m_minimumSize = size;
    m_maximumSize = size;
}

// A hidden item that keeps its room is not empty, so it still gets a cell.
bool PaintedLayoutItem::isEmpty() const { return !m_visible && !m_retainSizeWhenHidden; }

QSize PaintedLayoutItem::widgetSizeHint() const
{
    // Example: hint 30x10 and minimum hint 40x8 give 40x10.
    return m_sizeHint.expandedTo(m_minimumSizeHint);
}

QSize PaintedLayoutItem::sizeHint() const
{
    if (isEmpty())
        return {0, 0};
    QSize s = widgetSizeHint().boundedTo(m_maximumSize).expandedTo(m_minimumSize);
    if (m_policy.horizontalPolicy() == QSizePolicy::Ignored)
        s.setWidth(0);
    if (m_policy.verticalPolicy() == QSizePolicy::Ignored)
        s.setHeight(0);
    return s;
}

QSize PaintedLayoutItem::minimumSize() const
{
    if (isEmpty())
        return {0, 0};
    QSize s(0, 0);
    // A policy with the shrink flag can go down to the minimum hint; any other policy stops at the
    // larger of the two hints. Example: a vertical hint of 14 and a minimum hint of 10 give 10
    // under Preferred and 14 under Fixed.
    if (m_policy.horizontalPolicy() != QSizePolicy::Ignored) {
        if (m_policy.horizontalPolicy() & QSizePolicy::ShrinkFlag)
            s.setWidth(m_minimumSizeHint.width());
        else
            s.setWidth(qMax(m_sizeHint.width(), m_minimumSizeHint.width()));
    }
    if (m_policy.verticalPolicy() != QSizePolicy::Ignored) {
        if (m_policy.verticalPolicy() & QSizePolicy::ShrinkFlag)
            s.setHeight(m_minimumSizeHint.height());
        else
            s.setHeight(qMax(m_sizeHint.height(), m_minimumSizeHint.height()));
    }
    s = s.boundedTo(m_maximumSize);
    // An explicit minimum wins over the hints on each axis where it is positive.
    if (m_minimumSize.width() > 0)
        s.setWidth(m_minimumSize.width());
    if (m_minimumSize.height() > 0)
        s.setHeight(m_minimumSize.height());
    return s.expandedTo(QSize(0, 0));
}

QSize PaintedLayoutItem::maximumSize() const
{
    if (isEmpty())
        return {0, 0};
    const Qt::Alignment align = alignment();
    // Aligned on both axes, the item sits inside a cell of any size, so the cell is unbounded.
    if ((align & Qt::AlignHorizontal_Mask) && (align & Qt::AlignVertical_Mask))
        return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX};
    QSize s = m_maximumSize;
    const QSize hint = widgetSizeHint().expandedTo(m_minimumSize);
    // With no explicit maximum, no alignment and no grow flag, an axis is capped at the hint.
    if (s.width() == QWIDGETSIZE_MAX && !(align & Qt::AlignHorizontal_Mask)
        && !(m_policy.horizontalPolicy() & QSizePolicy::GrowFlag))
        s.setWidth(hint.width());
    if (s.height() == QWIDGETSIZE_MAX && !(align & Qt::AlignVertical_Mask)
        && !(m_policy.verticalPolicy() & QSizePolicy::GrowFlag))
        s.setHeight(hint.height());
    if (align & Qt::AlignHorizontal_Mask)
        s.setWidth(QLAYOUTSIZE_MAX);
    if (align & Qt::AlignVertical_Mask)
        s.setHeight(QLAYOUTSIZE_MAX);
    return s;
}

Qt::Orientations PaintedLayoutItem::expandingDirections() const
{
    if (isEmpty())
        return {};
    Qt::Orientations e = m_policy.expandingDirections();
    // Alignment on an axis takes away expansion on that axis, as it does for widgets.
    if (alignment() & Qt::AlignHorizontal_Mask)
        e &= ~Qt::Horizontal;
    if (alignment() & Qt::AlignVertical_Mask)
        e &= ~Qt::Vertical;
    return e;
}

void PaintedLayoutItem::setGeometry(const QRect& rect)
{
    // The cell the layout gave is kept as it came; the aligned placement goes to m_rect.
    m_geometry = rect;
    if (isEmpty())
        return;
    const Qt::Alignment align = alignment();
    QSize s = rect.size().boundedTo(maximumSize());
    // An aligned axis shrinks to the preferred size. An Ignored axis uses its raw hint here,
    // because sizeHint reports zero for it.
    if (align & (Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask)) {
        QSize pref = sizeHint();
        if (m_policy.horizontalPolicy() == QSizePolicy::Ignored)
            pref.setWidth(m_sizeHint.expandedTo(m_minimumSize).width());
        if (m_policy.verticalPolicy() == QSizePolicy::Ignored)
            pref.setHeight(m_sizeHint.expandedTo(m_minimumSize).height());
        if (align & Qt::AlignHorizontal_Mask)
            s.setWidth(qMin(s.width(), pref.width()));
        if (align & Qt::AlignVertical_Mask)
            s.setHeight(qMin(s.height(), pref.height()));
    }
    // Example: a cell of 100x20 at (0,0) with AlignVCenter and a Preferred item with hint 60x14.
    // The width stays 100 because the grow flag leaves the maximum open, the height becomes 14,
    // and y = (20 - 14) / 2 = 3, which gives (0,3,100,14).
    int x = rect.x();
    int y = rect.y();
    // Left to right only: the application lays everything out that way.
    if (align & Qt::AlignRight)
        x += rect.width() - s.width();
    else if (!(align & Qt::AlignLeft))
        x += (rect.width() - s.width()) / 2;
    if (align & Qt::AlignBottom)
        y += rect.height() - s.height();
    else if (!(align & Qt::AlignTop))
        y += (rect.height() - s.height()) / 2;
    // A part larger than its cell would get a negative offset; it is cut back to start at zero
    // instead.
    if (x < 0) {
        s.rwidth() += x;
        x = 0;
    }
    if (y < 0) {
        s.rheight() += y;
        y = 0;
    }
    // A widget's size always stays within its own bounds.
    s = s.boundedTo(m_maximumSize).expandedTo(m_minimumSize);
    const QRect moved(QPoint(x, y), s);
    // An unchanged placement costs no repaint.
    if (moved == m_rect)
        return;
    // The union is repainted so that the old spot is erased as well as the new one drawn; with no
    // owner only the rectangle is recorded.
    if (m_owner)
        m_owner->update(m_rect.united(moved));
    m_rect = moved;
}
