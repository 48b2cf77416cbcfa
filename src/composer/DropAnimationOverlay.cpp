/*
 * Plays one DropAnimation over the editor. On first show, appear reads the reduced-motion setting
 * and, unless motion is reduced, starts one sequential group per tile: a pause of perTileDelay
 * times i, then an eased 0-to-1 flight. It then starts a single end timer of endDelay. On every
 * repaint, pose turns each tile's flight value into a centre, scale and tilt. paintTile draws a
 * card with shadows, the picture once loaded, and a play badge for video. Pictures come from
 * DropImageCache, cached ones first, the rest loaded one at a time in the background. When the
 * timer fires, finish stops the groups, lands and then calls onComplete.
 */
#include "composer/DropAnimationOverlay.h"

#include "composer/DropImageCache.h"
#include "composer/PromptText.h"
#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "platform/WhenFinished.h"
#include "widgets/SymbolIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPauseAnimation>
#include <QPointer>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Ease-out: the curve the flights take.
QEasingCurve easeOut()
{
    QEasingCurve c(QEasingCurve::BezierSpline);
    // A single cubic segment from (0,0) to (1,1); every flight uses this curve.
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
}

} // namespace

DropAnimationOverlay::DropAnimationOverlay(DropAnimation animation, QWidget* parent, qreal settleDuration, qreal perTileDelay)
    : QWidget(parent)
    , m_animation(std::move(animation))
    , m_settleDuration(settleDuration)
    , m_perTileDelay(perTileDelay)
{
    // Clicks and drags reach the editor beneath. No background is filled before paintEvent, so
    // only the tiles cover the editor.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // The timeout fires once and calls finish when endDelay has elapsed.
    m_endTimer.setSingleShot(true);
    m_endTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_endTimer, &QTimer::timeout, this, &DropAnimationOverlay::finish);
}

DropAnimationOverlay::~DropAnimationOverlay()
{
    // Given up before its end: the stack must not stay hidden.
    if (!m_landed) land();
}

qreal DropAnimationOverlay::endDelay() const
{
    // With the defaults and 3 files: 0.26 + 0.04·3 + 0.05 = 0.43 s. The last tile starts at 0.08 s
    // and settles at 0.34 s, so it rests for 0.09 s before the end.
    return m_reduceMotion ? 0.12 : m_settleDuration + m_perTileDelay * m_animation.urls.size() + 0.05;
}

void DropAnimationOverlay::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Only the first show starts the animation. Hiding and showing again, or showing after finish,
    // does not restart it.
    if (!m_animated && !m_finished) appear();
}

void DropAnimationOverlay::appear()
{
    m_reduceMotion = AppearanceManager::shared().reduceMotion();
    // Pictures warmed during the drag show from the first frame.
    for (const QString& path : m_animation.urls)
        if (!m_preloaded.contains(path))
            if (const auto img = DropImageCache::shared().cached(path)) m_preloaded.insert(path, *img);
    // Once this is set, progress reports 1 under reduced motion, so the tiles are drawn settled
    // from the first frame.
    m_animated = true;
    const int n = int(m_animation.urls.size());
    // Under reduced motion no flights are made; only the 0.12 s end timer runs.
    if (!m_reduceMotion) {
        for (int i = 0; i < n; ++i) {
            auto* group = new QSequentialAnimationGroup(this);
            // Tile i waits perTileDelay·i seconds: with 0.04 s, the third tile starts after 80 ms.
            if (i > 0) group->addPause(int(std::lround(m_perTileDelay * 1000 * i)));
            auto* flight = new QVariantAnimation(group);
            flight->setStartValue(0.0);
            flight->setEndValue(1.0);
            flight->setDuration(int(std::lround(m_settleDuration * 1000)));
            flight->setEasingCurve(easeOut());
            // Each new flight value repaints the whole overlay.
            connect(flight, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
            group->addAnimation(flight);
            m_tileAnimations << group;
            m_flights << flight;
            group->start();
        }
    }
    m_endTimer.start(int(std::lround(endDelay() * 1000)));
    loadNext(0);
    update();
}

void DropAnimationOverlay::loadNext(int i)
{
    const QStringList& urls = m_animation.urls;
    while (i < urls.size()) {
        const QString path = urls[i];
        // Files already held are skipped and cached ones are taken at once. The first missing file
        // starts a background load and returns; its callback resumes at i + 1, so the loads form a
        // chain.
        if (m_preloaded.contains(path)) {
            ++i;
            continue;
        }
        if (const auto img = DropImageCache::shared().cached(path)) {
            m_preloaded.insert(path, *img);
            update();
            ++i;
            continue;
        }
        // One file at a time, off the main thread; the cache keeps it.
        whenFinished(QtConcurrent::run([path] { return preloadImages({path}).value(0).second; }), this,
                     [this, path, i](FutureOutcome<std::optional<QImage>> r) {
                         // A failed load leaves that tile with the grey placeholder. The chain
                         // continues either way.
                         if (r && *r) {
                             m_preloaded.insert(path, **r);
                             update();
                         }
                         loadNext(i + 1);
                     });
        return;
    }
}

qreal DropAnimationOverlay::progress(int i) const
{
    // Under reduced motion every tile is settled from the moment it appears.
    if (m_reduceMotion && m_animated) return 1;
    if (m_finished) return 1;
    // Before appear there are no flights, so every tile reports its start pose.
    if (i < 0 || i >= m_flights.size()) return 0;
    const QVariantAnimation* f = m_flights[i];
    // When both the flight and its group are stopped, a group that has run counts as settled. One
    // that never started counts as at the start.
    if (f->state() == QAbstractAnimation::Stopped && m_tileAnimations[i]->state() == QAbstractAnimation::Stopped)
        return m_tileAnimations[i]->currentTime() > 0 ? 1 : 0;
    return f->currentValue().toReal();
}

DropAnimationOverlay::Pose DropAnimationOverlay::pose(int i) const
{
    const int n = int(m_animation.urls.size());
    // d counts back from the last file. With 3 files and a tileStep of 6, file 0 lands 12 points
    // left of the top tile's centre.
    const int d = n - 1 - i;
    const qreal t = progress(i);
    const QPointF settled(m_animation.topTileCenter.x() - m_animation.tileStep * d, m_animation.topTileCenter.y());
    // A single file never tilts. Tiles beyond the end of the rotation list stay straight.
    const qreal tilt = n >= 2 && i < m_animation.rotations.size() ? m_animation.rotations[i] : 0;
    Pose p;
    // All three values move with the eased t: the centre goes from the drop point to its settled
    // place, the scale from 2 to 1 (t = 0.5 gives 1.5), and the tilt from 0 to its angle.
    p.center = m_animation.startInEditor + (settled - m_animation.startInEditor) * t;
    p.scale = 2 + (1 - 2) * t;
    p.rotation = tilt * t;
    return p;
}

bool DropAnimationOverlay::hasPicture(int i) const { return m_preloaded.contains(m_animation.urls.value(i)); }

void DropAnimationOverlay::land()
{
    // finish, the destructor or an outside caller may reach this; the flag makes onLanded run
    // once.
    if (m_landed) return;
    m_landed = true;
    if (m_animation.onLanded) m_animation.onLanded();
}

void DropAnimationOverlay::finish()
{
    if (m_finished) return;
    // From here progress returns 1 for every tile, and paintEvent draws nothing, so the overlay
    // goes blank as the stack appears in the text.
    m_finished = true;
    for (QAbstractAnimation* a : m_tileAnimations) a->stop();
    update();
    land();
    // onComplete comes last, after the stack is already shown.
    if (onComplete) onComplete();
}

void DropAnimationOverlay::paintTile(QPainter& p, int i) const
{
    const int n = int(m_animation.urls.size());
    const int d = n - 1 - i;
    const qreal k = m_animation.imageScale;
    // T is the tile side in stack-picture points and k converts it to drawn points, so a card is
    // T·k wide before the pose scale.
    const qreal T = LayoutDebugSettings::shared().imageStackTileSize();
    const Pose ps = pose(i);
    p.save();
    p.translate(ps.center);
    p.rotate(ps.rotation);
    p.scale(ps.scale, ps.scale);
    // Shadows fade for tiles deeper in the stack. With 4 files, file 0 (d = 3) gets 0.25 and the
    // last file gets 1; the value never drops below 0.15.
    const qreal e = n < 2 ? 1.0 : std::max(1.0 - qreal(d) / n, 0.15);
    const QRectF card(-T * k / 2, -T * k / 2, T * k, T * k);
    // Two soft shadows straight down, approximated by offset cards.
    for (const auto& [offset, alpha] : {std::pair{0.5 * k, 0.22 * e}, std::pair{1.4 * k, 0.14 * e}}) {
        QPainterPath s;
        s.addRoundedRect(card.translated(0, offset), 4 * k, 4 * k);
        p.fillPath(s, QColor::fromRgbF(0, 0, 0, float(alpha * 0.6)));
    }
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, 4 * k, 4 * k);
    p.fillPath(cardPath, Qt::white);
    // The picture is inset in the white card, leaving a 1.5·k border on each side.
    const qreal inner = (T - 3) * k;
    const QRectF pic(-inner / 2, -inner / 2, inner, inner);
    QPainterPath picPath;
    picPath.addRoundedRect(pic, 3 * k, 3 * k);
    const QImage img = m_preloaded.value(m_animation.urls.value(i));
    if (img.isNull()) {
        p.fillPath(picPath, QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.18f));
    } else {
        p.setClipPath(picPath);
        // The image covers the square and the clip trims the overflow: a 200×100 image in a 40×40
        // square is drawn 80×40, centred.
        const QSizeF s = img.size().scaled(pic.size().toSize(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(-s.width() / 2, -s.height() / 2, s.width(), s.height()), img);
        p.setClipping(false);
    }
    if (isVideoFile(m_animation.urls.value(i))) {
        // The badge is a 10·k circle. The icon sits in the 6·k square left after a 2·k inset on
        // each side.
        const qreal side = 6 * k + 4 * k;
        const QRectF badge(-side / 2, -side / 2, side, side);
        p.setBrush(QColor::fromRgbF(0, 0, 0, 0.55f));
        p.setPen(Qt::NoPen);
        p.drawEllipse(badge);
        p.drawPixmap(badge.adjusted(2 * k, 2 * k, -2 * k, -2 * k).toRect(),
                     SymbolIcons::pixmap(QStringLiteral("play.fill"), Qt::white, int(6 * k), SymbolIcons::Weight::bold));
    }
    p.restore();
}

void DropAnimationOverlay::paintEvent(QPaintEvent*)
{
    // After finish the overlay paints nothing.
    if (m_finished) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The first file's tile is in front.
    for (int i = int(m_animation.urls.size()) - 1; i >= 0; --i) paintTile(p, i);
}
