#pragma once

#include "composer/DropImageCache.h"

#include <QImage>
#include <QList>
#include <QRandomGenerator>
#include <QSizeF>
#include <functional>

class LayoutDebugSettings;
class QPainter;

// `count` tilt angles in degrees, each uniform in [-range, range].
QList<qreal> makeStackRotations(int count, qreal range);
// Tests seed the tilt through their own generator (nullptr: the system's).
void setStackRotationGenerator(QRandomGenerator* generator);

// Size in logical pixels of the stack picture of n files: T + P + S(n − 1) by T + P.
QSizeF inlineImageStackSize(int count, const LayoutDebugSettings& settings);

// Draws the fan of tiles, the first file leftmost and in front, into a
// painter whose origin is the stack's top-left corner.
void paintInlineImageStack(QPainter& painter, const QList<DropImageCache::Pair>& preloaded, const QList<qreal>& rotations,
                           const LayoutDebugSettings& settings);

// The stack rendered into an image at the primary screen's scale (2 with no
// screen), sized in logical pixels by its device pixel ratio. Main thread only.
QImage composeInlineImageStack(const QList<DropImageCache::Pair>& preloaded, const QList<qreal>& rotations);

// A transparent image of `size` logical pixels at `scale`, painted by
// `paint`; empty when it cannot be made.
QImage renderAtScale(QSizeF size, qreal scale, const std::function<void(QPainter&)>& paint);

// The primary screen's device pixel ratio, at least 1, or `fallback` with no screen.
qreal mainScreenScale(qreal fallback);
