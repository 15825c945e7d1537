#include "VeltoCore/pointer/AccelerationCurve.h"

#include <array>
#include <cmath>
#include <limits>

namespace velto {

namespace {

using Curve = AppleParametricCurve::Curve;

constexpr std::array<Curve, 10> kMacBookProTrackpad{{
    {0.0, 1.0, 0.0, 0.0, 0.0, 7.399993896484375, 21.0},
    {0.125, 0.9900054931640625, 0.5, 0.0800018310546875, 0.0, 7.3000030517578125, 20.0},
    {0.5, 0.9799957275390625, 0.660003662109375, 0.100006103515625, 0.0, 7.1999969482421875, 19.0},
    {0.6875, 0.9600067138671875, 0.8300018310546875, 0.1199951171875, 0.0, 7.100006103515625, 18.0},
    {0.875, 0.94000244140625, 1.0, 0.149993896484375, 0.0, 7.0, 17.0},
    {1.0, 0.9199981689453125, 1.149993896484375, 0.17999267578125, 0.0, 7.0, 16.0},
    {1.5, 0.8899993896484375, 1.3000030517578125, 0.2100067138671875, 0.0, 7.0, 15.0},
    {2.0, 0.8600006103515625, 1.4499969482421875, 0.2400054931640625, 0.0, 7.0, 14.0},
    {2.5, 0.8300018310546875, 1.660003662109375, 0.279998779296875, 0.0, 7.0, 13.0},
    {3.0, 1.0, 1.8800048828125, 0.3600006103515625, 0.0, 7.0, 12.0},
}};

// Each bracket is raised as a whole: gL·x + (gP·x)² + (gC·x)³ + (gQ·x)⁴.
double polynomial(const Curve& c, double x) {
    const double p = c.gainParabolic * x, q = c.gainCubic * x, r = c.gainQuartic * x;
    return c.gainLinear * x + p * p + q * q * q + r * r * r * r;
}

double polynomialSlope(const Curve& c, double x) {
    const double gp = c.gainParabolic, gc = c.gainCubic, gq = c.gainQuartic;
    return c.gainLinear + gp * gp * 2 * x + 3 * x * x * (gc * gc * gc) + 4 * x * x * x * (gq * gq * gq * gq);
}

Curve interpolate(const Curve& a, const Curve& b, double t) {
    auto mix = [t](double lo, double hi) { return lo + (hi - lo) * t; };
    return {mix(a.index, b.index),
            mix(a.gainLinear, b.gainLinear),
            mix(a.gainParabolic, b.gainParabolic),
            mix(a.gainCubic, b.gainCubic),
            mix(a.gainQuartic, b.gainQuartic),
            mix(a.tangentSpeedLinear, b.tangentSpeedLinear),
            mix(a.tangentSpeedParabolicRoot, b.tangentSpeedParabolicRoot)};
}

} // namespace

std::span<const Curve> AppleParametricCurve::macBookProTrackpad() {
    return kMacBookProTrackpad;
}

AppleParametricCurve::AppleParametricCurve(std::span<const Curve> curves, double trackingIndex) {
    if (curves.empty()) {
        curve = Curve{0, 1, 0, 0, 0, 0, 0};
    } else {
        std::size_t lower = 0;
        for (std::size_t i = 0; i < curves.size(); ++i) {
            if (curves[i].index <= trackingIndex) lower = i;
        }
        const bool isLast = lower + 1 == curves.size();
        if (trackingIndex <= curves[lower].index || isLast) {
            curve = curves[lower];
        } else {
            const Curve& lo = curves[lower];
            const Curve& hi = curves[lower + 1];
            curve = interpolate(lo, hi, (trackingIndex - lo.index) / (hi.index - lo.index));
        }
    }

    constexpr double farthest = std::numeric_limits<double>::max();
    if (curve.tangentSpeedLinear != 0) {
        tangent0 = curve.tangentSpeedLinear;
        m0 = polynomialSlope(curve, tangent0);
        b0 = polynomial(curve, tangent0) - tangent0 * m0;
        if (curve.tangentSpeedParabolicRoot != 0) {
            tangent1 = curve.tangentSpeedParabolicRoot;
            const double v = m0 * tangent1 + b0;
            m1 = 2 * v * m0;
            b1 = v * v - tangent1 * m1;
        } else {
            tangent1 = farthest;
            m1 = b1 = 0;
        }
    } else {
        m0 = b0 = 0;
        if (curve.tangentSpeedParabolicRoot != 0) {
            tangent0 = tangent1 = curve.tangentSpeedParabolicRoot;
            const double v = polynomial(curve, tangent1);
            m1 = polynomialSlope(curve, tangent1);
            b1 = v * v - tangent1 * m1;
        } else {
            tangent0 = tangent1 = farthest;
            m1 = b1 = 0;
        }
    }
}

double AppleParametricCurve::segmentValue(double x) const {
    if (x <= tangent0) return polynomial(curve, x);
    // A curve without a straight segment keeps the square-root start in tangent0.
    if (x <= tangent1 && tangent0 == curve.tangentSpeedLinear) return m0 * x + b0;
    return std::sqrt(m1 * x + b1);
}

double AppleParametricCurve::acceleratedSpeed(double curveDomainSpeed) const {
    return segmentValue(curveDomainSpeed) * cursorScale;
}

double AppleParametricCurve::gain(double pointsPerSecond, double pointsPerInch) const {
    if (!(pointsPerInch > 0)) return 1.0;
    if (!(pointsPerSecond > 0)) return curve.gainLinear * cursorScale * legacyFrameRate / pointsPerInch;
    const double deviceSpeed = ((pointsPerSecond / pointsPerInch) * legacyFrameRate) / reportRate;
    return segmentValue(deviceSpeed) * cursorScale * reportRate / pointsPerSecond;
}

const AccelerationCurve& AccelerationCurve::appleTrackpad() {
    static const AccelerationCurve curve =
        apple(AppleParametricCurve(AppleParametricCurve::macBookProTrackpad(), 1.5), iPhonePointsPerInch);
    return curve;
}

double AccelerationCurve::gain(double speed) const {
    struct Visitor {
        double speed;
        double operator()(const Linear& c) const { return c.gain; }
        double operator()(const Sigmoid& c) const {
            if (!(c.knee > 0) || !(speed > 0)) return c.minGain;
            const double p = std::pow(speed / c.knee, c.precision);
            if (!std::isfinite(p)) return c.maxGain;
            return c.minGain + (c.maxGain - c.minGain) * (p / (p + 1));
        }
        double operator()(const Apple& c) const { return c.curve.gain(speed, c.pointsPerInch); }
        double operator()(const None&) const { return 1.0; }
    };
    return std::visit(Visitor{speed}, value);
}

} // namespace velto
