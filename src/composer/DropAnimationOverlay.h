#pragma once

#include "composer/DropAnimation.h"

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QTimer>
#include <QWidget>
#include <functional>

class QAbstractAnimation;
class QVariantAnimation;

// The fly-in of dropped media over the prompt editor: one tile per file flies
// from the drop point to its place in the stack on the text line, the files
// one shortly after another, shrinking from twice its size and tilting into
// its angle. At the end the stack in the text is shown (onLanded) and the
// overlay asks to be removed (onComplete). Mouse events pass through to the
// editor beneath. Main thread only.
class DropAnimationOverlay : public QWidget {
    Q_OBJECT
public:
    DropAnimationOverlay(DropAnimation animation, QWidget* parent, qreal settleDuration = 0.26, qreal perTileDelay = 0.04);
    ~DropAnimationOverlay() override;

    std::function<void()> onComplete;

    const DropAnimation& animation() const { return m_animation; }
    // Seconds from appearing to the end: 0.12 with reduced motion, else
    // settle + delay · n + 0.05.
    qreal endDelay() const;
    // Tile i's progress from its start pose (0) to its settled pose (1), eased.
    qreal progress(int i) const;
    // The centre, scale and tilt (degrees) tile i shows now.
    struct Pose {
        QPointF center;
        qreal scale = 1;
        qreal rotation = 0;
    };
    Pose pose(int i) const;
    bool hasPicture(int i) const;
    bool isFinished() const { return m_finished; }
    // Ends at once: shows the stack, without onComplete (a newer drop replaces
    // this one).
    void land();

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void appear();
    void finish();
    void loadNext(int i);
    void paintTile(QPainter& p, int i) const;

    DropAnimation m_animation;
    qreal m_settleDuration;
    qreal m_perTileDelay;
    bool m_animated = false;
    bool m_reduceMotion = false;
    bool m_finished = false;
    bool m_landed = false;
    QHash<QString, QImage> m_preloaded;
    QList<QAbstractAnimation*> m_tileAnimations;
    QList<QVariantAnimation*> m_flights;
    QTimer m_endTimer;
};
