#pragma once

#include <QLayoutItem>
#include <QSizePolicy>
#include <QWidget>

// A place in a box layout for something its widget paints itself. It takes
// part in the layout exactly as a child widget with the same size policy,
// hints, fixed size and alignment would, and keeps the rectangle such a
// widget would be given; a widget painting a few of these instead of holding
// that many children is much cheaper to build, show and paint.
class PaintedLayoutItem : public QLayoutItem {
public:
    // `owner` paints it; it is repainted where the part moves or resizes.
    explicit PaintedLayoutItem(QWidget* owner, QSizePolicy policy = QSizePolicy(), Qt::Alignment alignment = {});

    // The hints a widget would give (its sizeHint and minimumSizeHint).
    void setHints(const QSize& sizeHint, const QSize& minimumSizeHint);
    void setFixedSize(const QSize& size);
    // Hidden, it takes no room, unless it keeps its room when hidden.
    void setVisible(bool visible) { m_visible = visible; }
    bool isVisible() const { return m_visible; }
    void setRetainSizeWhenHidden(bool retain) { m_retainSizeWhenHidden = retain; }

    // Where the widget would be, in its parent's coordinates.
    QRect rect() const { return m_rect; }

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    QSize maximumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;
    QRect geometry() const override { return m_geometry; }
    bool isEmpty() const override;

private:
    QSize widgetSizeHint() const;

    QWidget* m_owner;
    QSizePolicy m_policy;
    QSize m_sizeHint{0, 0};
    QSize m_minimumSizeHint{0, 0};
    QSize m_minimumSize{0, 0};
    QSize m_maximumSize{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    bool m_visible = true;
    bool m_retainSizeWhenHidden = false;
    QRect m_geometry;
    QRect m_rect;
};
