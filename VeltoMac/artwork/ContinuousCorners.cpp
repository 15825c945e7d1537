#include "VeltoMac/artwork/ContinuousCorners.h"

#include <QtMath>
#include <algorithm>
#include <cmath>

namespace velto {
namespace {

// How far the easing reaches along each edge beyond a circular corner's tangent point: 0 gives a circular
// corner, 0.6 the usual continuous one.
constexpr qreal smoothing = 0.6;

qreal degreesOf(QPointF v) {
    // Qt's arc angles grow counter-clockwise on screen, where y grows downwards.
    return qRadiansToDegrees(std::atan2(-v.y(), v.x()));
}

} // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    const QRectF r = rect.normalized();
    const qreal budget = std::min(r.width(), r.height()) / 2;
    if (radius <= 0 || budget <= 0) {
        path.addRect(r);
        return path;
    }
    radius = std::min(radius, budget);
    const qreal xi = std::clamp(budget / radius - 1, 0.0, smoothing);

    // One corner, described along the edge it arrives on and the edge it leaves by.
    const qreal p = (1 + xi) * radius;
    const qreal arcMeasure = 90 * (1 - xi);
    const qreal arcSection = std::sin(qDegreesToRadians(arcMeasure / 2)) * radius * std::sqrt(2.0);
    const qreal alpha = (90 - arcMeasure) / 2;
    const qreal p3ToP4 = radius * std::tan(qDegreesToRadians(alpha / 2));
    const qreal beta = 45 * xi;
    const qreal c = p3ToP4 * std::cos(qDegreesToRadians(beta));
    const qreal d = c * std::tan(qDegreesToRadians(beta));
    const qreal b = (p - arcSection - c - d) / 3;
    const qreal a = 2 * b;

    struct Corner {
        QPointF vertex;
        QPointF in;  // direction of travel along the arriving edge
        QPointF out; // direction of travel along the leaving edge
    };
    const Corner corners[] = {{r.topRight(), {1, 0}, {0, 1}},
                              {r.bottomRight(), {0, 1}, {-1, 0}},
                              {r.bottomLeft(), {-1, 0}, {0, -1}},
                              {r.topLeft(), {0, -1}, {1, 0}}};
    path.moveTo(r.topLeft() + QPointF(p, 0));
    for (const auto& k : corners) {
        const auto at = [&](qreal s, qreal t) { return k.vertex + s * k.in + t * k.out; };
        const QPointF centre = at(-radius, radius);
        const QPointF arcStart = at(-p + a + b + c, d);
        const QPointF arcEnd = at(-d, p - a - b - c);
        path.lineTo(at(-p, 0));
        path.cubicTo(at(-p + a, 0), at(-p + a + b, 0), arcStart);
        const qreal start = degreesOf(arcStart - centre);
        qreal sweep = degreesOf(arcEnd - centre) - start;
        if (sweep > 180) sweep -= 360;
        if (sweep < -180) sweep += 360;
        path.arcTo(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), start, sweep);
        path.cubicTo(at(0, p - a - b), at(0, p - a), at(0, p));
    }
    path.closeSubpath();
    return path;
}

} // namespace velto
