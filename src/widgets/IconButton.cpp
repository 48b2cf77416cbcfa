/*
 * Draws only the icon pixmap matching the button's enabled and checked state, centred. It reports
 * the icon size as both size hints, so the button is exactly as large as its icon.
 */
#include "widgets/IconButton.h"

#include <QPainter>
#include <QStyle>

IconButton::IconButton(QWidget* parent) : QToolButton(parent)
{
    setAutoRaise(true);
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize IconButton::sizeHint() const { return iconSize(); }
QSize IconButton::minimumSizeHint() const { return iconSize(); }

void IconButton::paintEvent(QPaintEvent*)
{
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    const QPixmap pm = icon().pixmap(iconSize(), devicePixelRatioF(), mode, isChecked() ? QIcon::On : QIcon::Off);
    if (pm.isNull())
        return;
    QPainter p(this);
    style()->drawItemPixmap(&p, rect(), Qt::AlignCenter, pm);
}
