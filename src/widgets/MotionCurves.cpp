/*
 * One Bézier segment to (1, 1), shaped by the two given control points.
 */
#include "widgets/MotionCurves.h"

QEasingCurve MotionCurves::cubicBezier(qreal x1, qreal y1, qreal x2, qreal y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}
