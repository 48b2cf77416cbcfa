#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <utility>

class QPainter;
class QRect;
class QWidget;

// One line of plain text cut with an ellipsis when it does not fit, drawn by
// the widget that holds it, so a row needs no label widget per text.
struct ElidedText {
    QString text;
    QFont font;   // resolved against the holding widget's font when used
    QColor color; // invalid: the holder's window text colour
    Qt::TextElideMode mode = Qt::ElideRight;

    QSize sizeHint(const QWidget* holder) const;
    QSize minimumSizeHint(const QWidget* holder) const;
    // Both at once, measuring the text once.
    std::pair<QSize, QSize> hints(const QWidget* holder) const;
    // Draws it in `rect` of the holder, clipped to the rectangle as a label
    // of its own would be.
    void paint(QPainter& painter, const QRect& rect, const QWidget* holder) const;

    // The width the last hints() measured, and for which text, font and
    // resolution: a text that fits needs no second measuring when drawn.
    mutable QString measuredText;
    mutable QFont measuredFont;
    mutable qreal measuredDpi = 0;
    mutable int measuredWidth = -1;
};
