#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>

class QPainter;

// A soft drop shadow under a rounded rectangle: a blurred alpha mask of the
// shape, made once per size, radius, blur and scale and then only laid down.
// The blur radius counts like a shadow radius of the usual drawing systems,
// about two standard deviations of the gaussian. `offset` is in the
// painter's own coordinates (y down). Main thread only.
void paintSoftShadow(QPainter& painter, const QRectF& shape, qreal cornerRadius, qreal blurRadius, QPointF offset,
                     const QColor& color);
