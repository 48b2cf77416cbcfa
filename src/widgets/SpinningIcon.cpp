/*
 * Shows one symbol turning about the widget's centre, driven by a looping 0 to 360 degree
 * animation that repaints on each step. showEvent decides whether it spins and hideEvent pauses
 * it. angle() reads the animation at paint time and returns 0 while Reduce Motion is on.
 */
#include "widgets/SpinningIcon.h"

#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QPainter>
#include <QVariantAnimation>

namespace {
constexpr qreal pointSize = 9;
}

SpinningIcon::SpinningIcon(QWidget* parent)
    : QWidget(parent), m_animation(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(360.0);
    m_animation->setDuration(1000);
    // A loop count of -1 repeats until the animation is stopped or paused.
    m_animation->setLoopCount(-1);
    m_animation->setEasingCurve(QEasingCurve::Linear);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { update(); });
    // 9 points gives a side of lround(10.8) = 11 pixels.
    const int side = SymbolIcons::sideFor(pointSize);
    setFixedSize(side, side);
}

SymbolIcons::Request SpinningIcon::symbol(qreal devicePixelRatio)
{
    return {QString::fromLatin1(symbolName), ShellTheme::textSecondary(), SymbolIcons::sideFor(pointSize),
            SymbolIcons::Weight::semibold, devicePixelRatio};
}

QSize SpinningIcon::sizeHint() const
{
    const int side = SymbolIcons::sideFor(pointSize);
    return {side, side};
}

qreal SpinningIcon::angle() const
{
    // Checked on every paint, so turning Reduce Motion on later stills the glyph without stopping
    // the animation.
    if (!m_spinning || ShellTheme::reduceMotion())
        return 0;
    return m_animation->currentValue().toReal();
}

void SpinningIcon::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The decision is taken when the glyph comes on screen.
    if (!m_spinning && !ShellTheme::reduceMotion()) {
        m_spinning = true;
        m_animation->start();
    } else if (m_spinning) {
        m_animation->resume();
    }
}

void SpinningIcon::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_animation->state() == QAbstractAnimation::Running)
        m_animation->pause();
}

void SpinningIcon::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    SymbolIcons::Request request = symbol(devicePixelRatioF());
    // The pixmap is drawn at the widget's smaller side so a resized widget still gets a fitting
    // pixmap; the other request fields stay as symbol() set them.
    request.side = std::min(width(), height());
    const int side = request.side;
    const QPixmap pm = SymbolIcons::pixmap(request);
    // Rotates about the centre by moving the origin there and drawing the pixmap centred on it.
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(angle());
    p.drawPixmap(QPointF(-side / 2.0, -side / 2.0), pm);
}
