#include "VeltoCore/pointer/AimStabiliser.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

struct AimStep {
    Vec2 target;
    Vec2 expected;
};

TEST(AimStabiliserTest, DampsJitterAndTrailsLargeMoves) {
    const AimStep steps[] = {
        {{100, 100}, {100, 100}},     // first aim anchors
        {{105, 100}, {100.075, 100}}, // k = 0.06 × (5/10)²
        {{130, 100}, {120, 100}},     // beyond the radius: one radius behind
        {{130, 100}, {120, 100}},     // exactly at the radius: k = 0
        {{120, 100}, {120, 100}},     // on the anchor: unchanged
    };
    AimStabiliser s(10, 0.06, 2.0);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Vec2 out = s.stabilise(steps[i].target.x, steps[i].target.y);
        EXPECT_NEAR(out.x, steps[i].expected.x, 1e-9) << i;
        EXPECT_NEAR(out.y, steps[i].expected.y, 1e-9) << i;
    }
    EXPECT_EQ(s.anchorX(), 120.0);
}

TEST(AimStabiliserTest, ZeroRadiusFollowsAndResetForgets) {
    AimStabiliser s(0, 0.06, 2.0);
    s.stabilise(1, 1);
    EXPECT_EQ(s.stabilise(5, 7), (Vec2{5, 7}));
    EXPECT_EQ(s.anchorY(), 7.0);

    AimStabiliser t(10, 0.06, 2.0);
    t.stabilise(0, 0);
    t.reset();
    EXPECT_FALSE(t.anchorX());
    EXPECT_EQ(t.stabilise(50, 50), (Vec2{50, 50}));
}

} // namespace
} // namespace velto
