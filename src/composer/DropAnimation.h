#pragma once

#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QStringList>
#include <QUuid>
#include <functional>

// One drop's fly-in: made by the prompt editor when media files are dropped
// on it, played over the editor by the composer bar. Points are in the
// editor's coordinates, origin top left.
struct DropAnimation {
    QUuid id;
    QStringList urls;        // the dropped files, in text order
    QList<qreal> rotations;  // each tile's tilt in degrees, as the stack has them
    QPointF startInEditor;   // the drop point
    QPointF topTileCenter;   // where the last file's tile lands
    qreal tileStep = 0;      // between the landed centres of two tiles
    qreal imageScale = 1;    // drawn points per point of the stack picture
    // Called once when the fly-in ends: shows the stack in the text.
    std::function<void()> onLanded;
};
Q_DECLARE_METATYPE(DropAnimation)
