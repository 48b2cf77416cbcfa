/*
 * Draws a 2-pixel bar across the top of its target, follows the target's width through an event
 * filter on its resize events, and raises itself above the target's other children each time it is
 * made active.
 */
#include "shell/DropIndicator.h"

#include "widgets/ShellTheme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

DropIndicator::DropIndicator(QWidget* target) : QWidget(target)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    target->installEventFilter(this);
    hide();
    place();
}

void DropIndicator::setActive(bool active)
{
    if (active) {
        place();
        raise();
    }
    setVisible(active);
}

void DropIndicator::place()
{
    if (parentWidget())
        setGeometry(0, 0, parentWidget()->width(), 2);
}

bool DropIndicator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void DropIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset 6 pixels at each end: a 200-pixel-wide target gets a bar from x 6 to 194, and below 12
    // pixels the width clamps to zero.
    path.addRoundedRect(QRectF(6, 0, std::max(0, width() - 12), 2), 1, 1);
    p.fillPath(path, ShellTheme::textSecondary());
}
