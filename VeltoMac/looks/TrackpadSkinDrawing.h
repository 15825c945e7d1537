#pragma once

// The geometry of the trackpad looks as the phone draws them: the hand-drawn sheet's wobbly outlines, its
// shaded sweeps and corner ticks, and the sample finger trail's curve and ribbon. Pure functions of their
// arguments: a seeded generator makes every wobble the same on every draw.

#include "VeltoCore/wire/TrackpadTheme.h"

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <utility>
#include <vector>

namespace velto {

// A skin colour (0xRRGGBB, top byte ignored) as an sRGB colour with the given opacity.
QColor skinColour(RGBColour colour, double opacity = 1.0);
// `colour` moved `amount` of the way towards white in OKLab, so the lightening looks even across hues.
QColor mixTowardsWhite(const QColor& colour, double amount);

// The wobble's generator: Knuth's MMIX linear congruential generator, 16 bits of each state per draw.
class SketchRandom {
public:
    explicit SketchRandom(uint64_t seed);
    // A number from 0 to 1.
    double next();
    uint64_t state() const { return state_; }

private:
    void advance();
    uint64_t state_;
};

struct SketchOutline {
    // The closed wobbly outline of the pad.
    QPainterPath fill;
    // One open path per edge with its own line width, in drawing order.
    std::vector<std::pair<QPainterPath, double>> strokes;
};

// The rectangle's outline drawn by hand: corners moved by up to `jitter`, edges bowed, ink widths varied.
SketchOutline sketchOutline(const QRectF& rect, double jitter, double width, uint64_t seed);
// The shaded region of the pad's top-left corner and of its bottom-right corner.
QPainterPath nearSweep(const QRectF& pad);
QPainterPath farSweep(const QRectF& pad);
// Four short brackets bowing into the pad's corners.
std::vector<QPainterPath> cornerTicks(const QRectF& pad);

// The sample trail's 49 points, tail first.
std::vector<QPointF> trailSamplePoints(const QSizeF& size);
// Catmull-Rom smoothing: segments cut into pieces of about 5 points, at most 6 each.
std::vector<QPointF> smoothTrail(const std::vector<QPointF>& points);
// The tapered outline around the smoothed points: zero width at the tail, a rounded nose at the head.
QPainterPath trailRibbon(const std::vector<QPointF>& points, double width);

// The trail's width in a preview of this height.
double trailWidth(double height);

struct TrailSpark {
    double fraction;
    double lift;
    double radius;
};
// Where the sparks of a sparking trail sit along the curve.
const std::vector<TrailSpark>& trailSparks();
// A spark's centre on the unsmoothed sample points of a preview of `size`.
QPointF sparkCentre(const std::vector<QPointF>& points, const TrailSpark& spark, const QSizeF& size);

} // namespace velto
