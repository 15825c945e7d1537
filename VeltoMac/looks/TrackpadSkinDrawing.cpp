/*
 * Computes colours, paths and sample points for the trackpad looks; the painting itself is left to
 * the caller. Colour mixing goes from sRGB through linear light to OKLab and back. The sketch
 * outline takes all its wobble from one seeded generator, so the number and order of draws are
 * part of its shape. The trail runs from sample points through smoothing to a closed ribbon, while
 * the sparks are placed on the sample points themselves.
 */
#include "VeltoMac/looks/TrackpadSkinDrawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace velto {
namespace {

double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double toGamma(double c) {
    // Coming back from OKLab a channel can land slightly outside 0 to 1, so it is clamped before
    // encoding.
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

using Triple = std::array<double, 3>;

// Returns lightness first, then the two colour axes. White comes out at about {1, 0, 0} and greys
// have both axes near 0, which mixTowardsWhite() relies on.
Triple oklabFromSRGB(const QColor& c) {
    const double r = toLinear(c.redF()), g = toLinear(c.greenF()), b = toLinear(c.blueF());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

QColor srgbFromOklab(const Triple& lab, double alpha) {
    const double l = std::pow(lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2], 3);
    const double m = std::pow(lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2], 3);
    const double s = std::pow(lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2], 3);
    return QColor::fromRgbF(float(toGamma(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s)),
                            float(toGamma(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s)),
                            float(toGamma(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)),
                            float(alpha));
}

// Maps fractions of the rectangle to a point: (0, 0) is the top left and (1, 1) the bottom right.
// Values outside 0 to 1 give points outside the rectangle, which the sweeps use.
QPointF at(const QRectF& r, double a, double b) {
    return {r.left() + a * r.width(), r.top() + b * r.height()};
}

double length(QPointF p) {
    return std::hypot(p.x(), p.y());
}

} // namespace

QColor skinColour(RGBColour colour, double opacity) {
    const auto f = fractions(colour);
    return QColor::fromRgbF(float(f.red), float(f.green), float(f.blue), float(opacity));
}

QColor mixTowardsWhite(const QColor& colour, double amount) {
    auto lab = oklabFromSRGB(colour);
    // Lightness moves towards 1 and both colour axes towards 0. With an amount of 0.55, a
    // lightness of 0.6 becomes 0.82 and an axis value of 0.1 becomes 0.045. Opacity is kept.
    lab[0] += (1.0 - lab[0]) * amount;
    lab[1] *= 1.0 - amount;
    lab[2] *= 1.0 - amount;
    return srgbFromOklab(lab, colour.alphaF());
}

SketchRandom::SketchRandom(uint64_t seed)
    : state_(seed) {
    // One step here and another at the start of next() mean the first number drawn comes from the
    // second state after the seed. Dropping either step changes every outline.
    advance();
}

void SketchRandom::advance() {
    // Unsigned overflow wraps modulo 2^64, which is the modulus this generator needs.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
}

double SketchRandom::next() {
    advance();
    // Takes bits 33 to 48, because the low bits of such a generator repeat after short periods.
    // Dividing by 65535 makes both 0 and 1 reachable.
    return double((state_ >> 33) & 0xFFFF) / 65535.0;
}

// Uses 16 draws in a fixed order: x and y for each corner, then bow and ink width for each edge.
// An extra or reordered draw changes the shape for every seed.
SketchOutline sketchOutline(const QRectF& rect, double jitter, double width, uint64_t seed) {
    SketchRandom random(seed);
    const std::array<QPointF, 4> corners{rect.topLeft(), rect.topRight(), rect.bottomRight(),
                                         rect.bottomLeft()};
    std::array<QPointF, 4> c;
    for (size_t i = 0; i < 4; ++i) {
        const double r1 = random.next();
        const double r2 = random.next();
        c[i] = {corners[i].x() + (2 * r1 - 1) * jitter, corners[i].y() + (2 * r2 - 1) * jitter};
    }
    SketchOutline outline;
    outline.fill.moveTo(c[0]);
    for (size_t k = 1; k <= 4; ++k) {
        const QPointF p0 = c[k - 1], p1 = c[k % 4];
        const double edge = length(p1 - p0);
        // Longer edges bow more. With a jitter of 2.4 and an edge of 420 the factor is 1.6, so the
        // control point moves up to 3.84 sideways and the middle of the curve half of that.
        const double bow = jitter * (2 * random.next() - 1) * (edge / 420 + 0.6);
        // Keeps the division below defined when two corners coincide.
        const double d = std::max(edge, 0.001);
        // The edge's midpoint, shifted by `bow` along the edge's unit normal.
        const QPointF control{(p0.x() + p1.x()) / 2 - ((p1.y() - p0.y()) / d) * bow,
                              (p0.y() + p1.y()) / 2 + ((p1.x() - p0.x()) / d) * bow};
        outline.fill.quadTo(control, p1);
        QPainterPath stroke(p0);
        stroke.quadTo(control, p1);
        // The factor runs from 0.84 to 1.16, so a width of 3.2 gives lines from about 2.69 to
        // 3.71.
        outline.strokes.emplace_back(std::move(stroke), width * ((2 * random.next() - 1) * 0.16 + 1));
    }
    outline.fill.closeSubpath();
    return outline;
}

QPainterPath nearSweep(const QRectF& pad) {
    // The straight sides lie 5% outside the pad, so the caller has to clip the region to the pad's
    // outline.
    QPainterPath path(at(pad, -0.05, -0.05));
    path.lineTo(at(pad, 0.5, -0.05));
    path.cubicTo(at(pad, 0.33, 0.10), at(pad, 0.23, 0.24), at(pad, 0.17, 0.42));
    path.cubicTo(at(pad, 0.12, 0.56), at(pad, 0.04, 0.62), at(pad, -0.05, 0.68));
    path.closeSubpath();
    return path;
}

// Close to nearSweep() turned by half a turn, but some control points differ by 0.01 or 0.02, so
// rotating that path would not give this one.
QPainterPath farSweep(const QRectF& pad) {
    QPainterPath path(at(pad, 1.05, 1.05));
    path.lineTo(at(pad, 0.5, 1.05));
    path.cubicTo(at(pad, 0.67, 0.92), at(pad, 0.78, 0.76), at(pad, 0.83, 0.60));
    path.cubicTo(at(pad, 0.88, 0.46), at(pad, 0.96, 0.38), at(pad, 1.05, 0.32));
    path.closeSubpath();
    return path;
}

std::vector<QPainterPath> cornerTicks(const QRectF& pad) {
    // The signs sx and sy point from each corner into the pad. On a 200 by 100 pad `m` is 3, so
    // the top-left tick runs from (3.3, 0.45) to (0.45, 3.3), pulled towards the corner by its
    // control point at (1.05, 1.05).
    const double m = 0.03 * std::min(pad.width(), pad.height());
    struct Corner {
        QPointF point;
        double sx, sy;
    };
    const std::array<Corner, 4> corners{{{pad.topLeft(), 1, 1},
                                         {pad.topRight(), -1, 1},
                                         {pad.bottomRight(), -1, -1},
                                         {pad.bottomLeft(), 1, -1}}};
    std::vector<QPainterPath> ticks;
    for (const auto& [p, sx, sy] : corners) {
        const double a = m * sx, b = m * sy;
        QPainterPath tick({p.x() + 1.1 * a, p.y() + 0.15 * b});
        tick.quadTo({p.x() + 0.35 * a, p.y() + 0.35 * b}, {p.x() + 0.15 * a, p.y() + 1.1 * b});
        ticks.push_back(std::move(tick));
    }
    return ticks;
}

std::vector<QPointF> trailSamplePoints(const QSizeF& size) {
    std::vector<QPointF> points;
    points.reserve(49);
    for (int i = 0; i <= 48; ++i) {
        // The height starts at 0.66 of the view, rises to 0.32 at about u = 0.43, and ends at
        // about 0.81, below the start, because the sine runs past half a period.
        const double u = i / 48.0;
        points.emplace_back(size.width() * (0.12 + 0.76 * u),
                            size.height() * (0.66 - 0.34 * std::sin(1.15 * std::numbers::pi * u)));
    }
    return points;
}

std::vector<QPointF> smoothTrail(const std::vector<QPointF>& points) {
    const size_t n = points.size();
    if (n < 3) return points;
    std::vector<QPointF> out{points.front()};
    for (size_t i = 0; i + 1 < n; ++i) {
        // At both ends the missing neighbour is replaced by the end point itself.
        const QPointF p0 = points[std::max<size_t>(i, 1) - 1], p1 = points[i], p2 = points[i + 1],
                      p3 = points[std::min(i + 2, n - 1)];
        // A segment 23 long gets 4 pieces and one 40 long is capped at 6. Below 10 there is
        // nothing to split, so only its end point is added.
        const int k = std::min(6, int(length(p2 - p1) / 5));
        if (k <= 1) {
            out.push_back(p2);
            continue;
        }
        for (int j = 1; j <= k; ++j) {
            const double u = double(j) / k;
            // At u = 1 this equals p2, so the curve passes through every given point. `j` starts
            // at 1 because p1 is already in `out`.
            out.push_back(0.5 * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * (u * u) +
                                 (-p0 + 3 * p1 - 3 * p2 + p3) * (u * u * u)));
        }
    }
    return out;
}

QPainterPath trailRibbon(const std::vector<QPointF>& points, double width) {
    const auto q = smoothTrail(points);
    const size_t n = q.size();
    if (n < 3) return {};
    std::vector<QPointF> left, right;
    left.reserve(n);
    right.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The direction at a point is taken from its two neighbours, or from the single one at
        // either end.
        const QPointF t = q[std::min(i + 1, n - 1)] - q[std::max<size_t>(i, 1) - 1];
        const double len = std::max(length(t), 0.0001);
        const double v = double(i) / double(n - 1);
        // Half the width at `v`, which runs from 0 at the tail to 1 at the head. For a width of 10
        // it grows from 0 to 3.9 at the head, where the last factor has fallen to 0.78.
        const double h = width * 0.5 * std::pow(v, 0.55) * (1 - 0.22 * std::pow(v, 8));
        const QPointF offset{-t.y() / len * h, t.x() / len * h};
        left.push_back(q[i] + offset);
        right.push_back(q[i] - offset);
    }
    QPainterPath path(left.front());
    for (size_t i = 1; i < n; ++i)
        path.lineTo(left[i]);
    const QPointF head = q[n - 1];
    const QPointF along = head - q[n - 2];
    const QPointF e = along / std::max(length(along), 0.0001);
    // The nose joins the two sides at the head, and its 0.78 repeats the head factor of the taper
    // above, so change both together. For a width of 10 the control point lies about 5.2 ahead and
    // the tip about 2.6.
    path.quadTo(head + e * (width * 0.5 * 0.78 * 1.34), right[n - 1]);
    // Walks back from n - 2 to 0, since the nose has already reached right[n - 1]. Testing before
    // the decrement keeps the unsigned index from wrapping.
    for (size_t i = n - 1; i-- > 0;)
        path.lineTo(right[i]);
    path.closeSubpath();
    return path;
}

double trailWidth(double height) {
    // The lower limit applies to previews less than about 64 high.
    return std::max(0.055 * height, 3.5);
}

// `fraction` and `lift` scale with the trail and the view height, while `radius` is an absolute
// size.
const std::vector<TrailSpark>& trailSparks() {
    static const std::vector<TrailSpark> sparks{{0.34, 0.14, 2.4}, {0.46, 0.26, 1.6}, {0.55, 0.10, 2.9},
                                                {0.64, 0.30, 1.4}, {0.72, 0.18, 2.0}, {0.86, 0.09, 2.6},
                                                {0.92, 0.20, 1.5}};
    return sparks;
}

QPointF sparkCentre(const std::vector<QPointF>& points, const TrailSpark& spark, const QSizeF& size) {
    if (points.empty()) return {};
    // Truncates to a sample: 0.34 of 49 points gives 16.32, so index 16. Lift is subtracted
    // because y grows downwards.
    const auto index = size_t(spark.fraction * double(points.size() - 1));
    const QPointF p = points[std::min(index, points.size() - 1)];
    return {p.x(), p.y() - spark.lift * size.height()};
}

} // namespace velto
