#include "VeltoCore/pointer/AccelerationCurve.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace velto {
namespace {

constexpr double kTolerance = 1e-6;

struct GainCase {
    double speed;
    double expected;
};

TEST(AccelerationCurveTest, AppleTrackpadGains) {
    const GainCase cases[] = {
        {0, 0.8899993896484375 * 96 / 153},
        {0, 0.558431},
        {100, 0.946169},
        {500, 2.512599},
        {1000, 4.505462},
        {2000, 8.592818}, // straight segment
        {3000, 11.147966},
        {5000, 12.871071}, // square-root tail
        {10000, 11.186719},
        {-50, 0.8899993896484375 * 96 / 153}, // not above 0: slope at rest
    };
    const AccelerationCurve& curve = AccelerationCurve::appleTrackpad();
    for (const auto& c : cases)
        EXPECT_NEAR(curve.gain(c.speed), c.expected, kTolerance) << "speed " << c.speed;
}

TEST(AccelerationCurveTest, LegacySigmoidGains) {
    const GainCase cases[] = {
        {0, 0.45},
        {-3, 0.45},
        {100, 1.170133},
        {420, 2.975},
        {1000, 4.223972},
        {5000, 5.281510},
        {std::numeric_limits<double>::max(), 5.5}, // the power overflows
    };
    const AccelerationCurve curve = AccelerationCurve::trackpad();
    for (const auto& c : cases)
        EXPECT_NEAR(curve.gain(c.speed), c.expected, kTolerance) << "speed " << c.speed;
    EXPECT_EQ(curve.gain(420), 2.975);
}

TEST(AccelerationCurveTest, DegenerateCurves) {
    const auto noInches =
        AccelerationCurve::apple(AppleParametricCurve(AppleParametricCurve::macBookProTrackpad(), 1.5), 0);
    for (double speed : {-5.0, 0.0, 1.0, 420.0, 1e9}) {
        EXPECT_EQ(AccelerationCurve::sigmoid(0.3, 4, 0, 1).gain(speed), 0.3);
        EXPECT_EQ(noInches.gain(speed), 1.0);
        EXPECT_EQ(AccelerationCurve::linear(2).gain(speed), 2.0);
        EXPECT_EQ(AccelerationCurve::none().gain(speed), 1.0);
    }
}

TEST(AppleParametricCurveTest, AppleTrackpadSegments) {
    const auto& apple = std::get<AccelerationCurve::Apple>(AccelerationCurve::appleTrackpad().value);
    EXPECT_EQ(apple.pointsPerInch, 153.0);
    const AppleParametricCurve& c = apple.curve;
    EXPECT_EQ(c.curve, AppleParametricCurve::macBookProTrackpad()[6]);
    EXPECT_EQ(c.tangent0, 7.0);
    EXPECT_EQ(c.tangent1, 15.0);
    EXPECT_NEAR(c.m0, 25.9116, 1e-4);
    EXPECT_NEAR(c.b0, -89.1640, 1e-4);
    // The tail meets the line with equal value and slope at tangent1.
    const double v = c.m0 * 15 + c.b0;
    EXPECT_NEAR(std::sqrt(c.m1 * 15 + c.b1), v, 1e-9);
    EXPECT_NEAR(c.m1 / (2 * v), c.m0, 1e-9);
    EXPECT_NEAR(c.acceleratedSpeed(15), v * AppleParametricCurve::cursorScale, 1e-9);
    EXPECT_EQ(AppleParametricCurve::cursorScale, 1.4328358208955223);
}

TEST(AppleParametricCurveTest, TrackingIndexSelectsOrInterpolatesRows) {
    const auto table = AppleParametricCurve::macBookProTrackpad();
    ASSERT_EQ(table.size(), 10u);
    EXPECT_EQ(table[9].gainLinear, 1.0);

    const AppleParametricCurve half(table, 1.25);
    EXPECT_EQ(half.curve.index, 1.25);
    EXPECT_EQ(half.curve.gainLinear, 0.904998779296875);
    EXPECT_EQ(half.curve.tangentSpeedParabolicRoot, 15.5);

    EXPECT_EQ(AppleParametricCurve(table, 3.5).curve, table[9]);
    EXPECT_EQ(AppleParametricCurve(table, -1).curve, table[0]);
    EXPECT_EQ(AppleParametricCurve(table, 2.0).curve, table[7]);
}

TEST(AppleParametricCurveTest, CurvesWithoutStraightSegment) {
    using Curve = AppleParametricCurve::Curve;
    // No straight segment: the tail starts where the polynomial ends, with the polynomial's own slope.
    const std::vector<Curve> rootOnly{{1, 1, 0.5, 0, 0, 0, 10}};
    const AppleParametricCurve root(rootOnly, 1);
    EXPECT_EQ(root.tangent0, 10.0);
    EXPECT_EQ(root.tangent1, 10.0);
    EXPECT_EQ(root.m0, 0.0);
    const double f10 = 10 + 25.0; // 1·10 + (0.5·10)²
    EXPECT_EQ(root.m1, 1 + 0.25 * 2 * 10);
    EXPECT_EQ(root.b1, f10 * f10 - 10 * root.m1);
    EXPECT_EQ(root.acceleratedSpeed(10), f10 * AppleParametricCurve::cursorScale);
    EXPECT_EQ(root.acceleratedSpeed(12),
              std::sqrt(root.m1 * 12 + root.b1) * AppleParametricCurve::cursorScale);

    // Neither: the polynomial applies at every speed.
    const std::vector<Curve> polynomialOnly{{1, 2, 0, 0, 0, 0, 0}};
    const AppleParametricCurve poly(polynomialOnly, 1);
    EXPECT_EQ(poly.tangent0, std::numeric_limits<double>::max());
    EXPECT_EQ(poly.acceleratedSpeed(1e6), 2e6 * AppleParametricCurve::cursorScale);

    // Line without tail.
    const std::vector<Curve> lineOnly{{1, 1, 1, 0, 0, 2, 0}};
    const AppleParametricCurve line(lineOnly, 1);
    EXPECT_EQ(line.tangent1, std::numeric_limits<double>::max());
    EXPECT_EQ(line.m0, 1 + 1 * 2 * 2.0);
    EXPECT_EQ(line.acceleratedSpeed(100), (line.m0 * 100 + line.b0) * AppleParametricCurve::cursorScale);

    const AppleParametricCurve emptyList(std::span<const Curve>{}, 1.5);
    EXPECT_EQ(emptyList.curve, (Curve{0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(emptyList.acceleratedSpeed(3), 3 * AppleParametricCurve::cursorScale);
}

TEST(AccelerationCurveTest, EqualCurvesHashAlike) {
    const std::hash<AccelerationCurve> h;
    EXPECT_EQ(AccelerationCurve::linear(0.0), AccelerationCurve::linear(-0.0));
    EXPECT_EQ(h(AccelerationCurve::linear(0.0)), h(AccelerationCurve::linear(-0.0)));
    EXPECT_EQ(
        h(AccelerationCurve::appleTrackpad()),
        h(AccelerationCurve::apple(AppleParametricCurve(AppleParametricCurve::macBookProTrackpad(), 1.5),
                                   AccelerationCurve::iPhonePointsPerInch)));
    EXPECT_NE(AccelerationCurve::linear(1), AccelerationCurve::none());
}

} // namespace
} // namespace velto
