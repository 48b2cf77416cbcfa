#pragma once

#include <QEasingCurve>
#include <QPointF>

// The animation curves the views share, as cubic Béziers from (0, 0) to (1, 1).
namespace MotionCurves {
QEasingCurve cubicBezier(qreal x1, qreal y1, qreal x2, qreal y2);
inline QEasingCurve easeOut() { return cubicBezier(0, 0, 0.58, 1); }
inline QEasingCurve easeIn() { return cubicBezier(0.42, 0, 1, 1); }
inline QEasingCurve easeInOut() { return cubicBezier(0.42, 0, 0.58, 1); }
} // namespace MotionCurves
