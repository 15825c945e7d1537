#include "VeltoCore/pointer/AirPointer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>

namespace velto {
namespace {

constexpr double kPi = std::numbers::pi;

// Rotation by `angle` radians about the z axis.
Quaternion aboutZ(double angle) {
    return {std::cos(angle / 2), 0, 0, std::sin(angle / 2)};
}

TEST(QuaternionTest, Operations) {
    // The product takes its factors in the order that makes conjugate(q) ⊗ (v ⊗ q) turn v by q.
    const Quaternion i{0, 1, 0, 0}, j{0, 0, 1, 0}, k{0, 0, 0, 1};
    EXPECT_EQ(i.multiplied(j), (Quaternion{0, 0, 0, -1}));
    EXPECT_EQ(j.multiplied(i), k);
    EXPECT_EQ(k.multiplied(k), (Quaternion{-1, 0, 0, 0}));
    EXPECT_EQ((Quaternion{1, 2, 3, 4}).multiplied({5, 6, 7, 8}), (Quaternion{-60, 20, 14, 32}));
    EXPECT_EQ((Quaternion{1, 2, 3, 4}).conjugate(), (Quaternion{1, -2, -3, -4}));
    EXPECT_EQ((Quaternion{0, 3, 0, 4}).length(), 5.0);
    EXPECT_EQ((Quaternion{0, 3, 0, 4}).normalized(), (Quaternion{0, 0.6, 0, 0.8}));
    EXPECT_EQ((Quaternion{0, 0, 0, 0}).normalized(), Quaternion::identity());
    EXPECT_EQ((Quaternion{0, 1e-13, 0, 0}).normalized(), Quaternion::identity());
}

struct AimCase {
    AirPointer::PointingAxis axis;
    double yaw;
    double pitch;
};

TEST(AirPointerTest, AimOfEachEdgeUnderTheIdentity) {
    using A = AirPointer::PointingAxis;
    const AimCase cases[] = {
        {A::topEdge, kPi / 2, 0}, {A::bottomEdge, -kPi / 2, 0}, {A::rightEdge, 0, 0}, {A::leftEdge, kPi, 0}};
    for (const auto& c : cases) {
        const auto aim = AirPointer::aim(Quaternion::identity(), c.axis);
        EXPECT_NEAR(aim.yaw, c.yaw, 1e-12) << int(c.axis);
        EXPECT_NEAR(aim.pitch, c.pitch, 1e-12) << int(c.axis);
    }
    // Scale does not matter, only the rotation.
    const auto scaled = AirPointer::aim({2, 0, 0, 0}, A::topEdge);
    EXPECT_NEAR(scaled.yaw, kPi / 2, 1e-12);
    // Turning about z turns the yaw; tilting about x raises the top edge.
    EXPECT_NEAR(AirPointer::aim(aboutZ(0.4), A::topEdge).yaw, kPi / 2 + 0.4, 1e-12);
    EXPECT_NEAR(AirPointer::aim(aboutZ(0.4), A::rightEdge).yaw, 0.4, 1e-12);
    const double tilt = 0.3;
    const auto raised = AirPointer::aim({std::cos(tilt / 2), std::sin(tilt / 2), 0, 0}, A::topEdge);
    EXPECT_NEAR(raised.pitch, tilt, 1e-12);
    EXPECT_NEAR(raised.yaw, kPi / 2, 1e-12);
}

TEST(RelativePointingTest, FirstUpdateOnlyTakesTheReference) {
    RelativePointing p(1.0, 0.5, 1, 1, 0.5, 0.5);
    EXPECT_EQ(p.update(aboutZ(0.2)), (Vec2{0.5, 0.5}));
    EXPECT_TRUE(p.previous());
    // A yaw change of 0.1 rad over a span of 1 rad moves a tenth of the width.
    const Vec2 moved = p.update(aboutZ(0.3));
    EXPECT_NEAR(moved.x, 0.6, 1e-12);
    EXPECT_NEAR(moved.y, 0.5, 1e-12);

    p.suspend();
    EXPECT_EQ(p.update(aboutZ(2.0)), moved);
    p.recentre();
    EXPECT_EQ(p.x(), 0.5);
    EXPECT_EQ(p.update(aboutZ(2.0)), (Vec2{0.5, 0.5}));
}

TEST(RelativePointingTest, YawChangeIsWrapped) {
    // Yaw −1.6 then +1.6: a raw change of 3.2 rad is really 3.2 − 2π the other way round.
    RelativePointing p(8 * kPi, 1, 1, 1, 0.5, 0.5);
    p.update(aboutZ(-1.6 - kPi / 2));
    const Vec2 out = p.update(aboutZ(1.6 - kPi / 2));
    EXPECT_NEAR(out.x, 0.5 + (3.2 - 2 * kPi) / (8 * kPi), 1e-12);
}

TEST(RelativePointingTest, ClampsAndZeroSpan) {
    RelativePointing pinned(0.5, 1, 1, 1, 0.5, 0.5);
    pinned.update(aboutZ(0));
    EXPECT_EQ(pinned.update(aboutZ(1.0)).x, 1.0); // yaw grows by 1 rad: two widths
    EXPECT_EQ(pinned.update(aboutZ(-1.0)).x, 0.0);
    RelativePointing reversed(0.5, 1, -1, 1, 0.5, 0.5);
    reversed.update(aboutZ(0));
    EXPECT_EQ(reversed.update(aboutZ(1.0)).x, 0.0);

    RelativePointing still(0, 1, 1, 1, 0.25, 0.75);
    still.update(aboutZ(0));
    EXPECT_EQ(still.update(aboutZ(2)), (Vec2{0.25, 0.75}));
}

TEST(RelativePointingTest, NonFiniteAttitudeIsRefused) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    RelativePointing p(1.0, 1, 1, 1, 0.5, 0.5);
    p.update(aboutZ(0.2));
    const auto reference = p.previous();
    for (const Quaternion& bad :
         {Quaternion{nan, 0, 0, 0}, Quaternion{1, inf, 0, 0}, Quaternion{1, 0, -inf, nan}}) {
        EXPECT_EQ(p.update(bad), (Vec2{0.5, 0.5}));
        EXPECT_EQ(p.previous(), reference);
    }
    EXPECT_NEAR(p.update(aboutZ(0.3)).x, 0.6, 1e-12);
}

} // namespace
} // namespace velto
