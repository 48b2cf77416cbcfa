/*
 * Draws the spinner from an endless animation whose value runs from 0 to 12 each second. Every
 * value change and every theme change repaints it. Showing the widget starts the animation unless
 * motion is reduced, and hiding stops it.
 */
#include "widgets/ActivitySpinner.h"

#include "widgets/ShellTheme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace {
constexpr int spokes = 12;
}

ActivitySpinner::ActivitySpinner(QWidget* parent) : QWidget(parent), m_animation(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Fixed at the 16×16 hint, so layouts never stretch it.
    setFixedSize(sizeHint());
    m_animation->setStartValue(0);
    m_animation->setEndValue(spokes);
    m_animation->setDuration(1000);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { update(); });
}

bool ActivitySpinner::isSpinning() const { return m_animation->state() == QAbstractAnimation::Running; }

void ActivitySpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!ShellTheme::reduceMotion()) m_animation->start();
}

void ActivitySpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_animation->stop();
}

void ActivitySpinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    // When stopped, spoke 0 leads, so a still spinner shows a fading ring. The modulo folds the
    // end value 12 back onto spoke 0.
    const int lead = isSpinning() ? m_animation->currentValue().toInt() % spokes : 0;
    QColor color = ShellTheme::textSecondary();
    // One pixel inside half the side, so the round caps stay within the widget: 7 for 16×16.
    const qreal outer = std::min(width(), height()) / 2.0 - 1;
    for (int i = 0; i < spokes; ++i) {
        // The leading spoke is darkest; the ones behind it fade.
        const int age = (lead - i + spokes) % spokes;
        // Example: with lead 3, spoke 1 has age 2 and alpha 1 − 0.75·2/11 ≈ 0.86; the oldest
        // spoke, age 11, keeps 0.25.
        color.setAlphaF(1.0 - 0.75 * age / (spokes - 1));
        p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(360.0 * i / spokes);
        p.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
        p.restore();
    }
}
