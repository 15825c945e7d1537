#include "VeltoCore/pointer/MotionSmoother.h"

#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

using Kind = MotionSmoother::Decision::Kind;

TEST(MotionSmootherTest, StallThenBurstThenInject) {
    MotionSmoother s;
    s.gestureBegan();
    EXPECT_EQ(s.movement({1, 0}, 1.000), MotionSmoother::Decision::inject({1, 0}));
    const auto stall = s.movement({2, 0}, 1.030);
    EXPECT_EQ(stall.kind, Kind::deferredToGlideByStall);
    EXPECT_TRUE(stall.wasDeferred());
    EXPECT_FALSE(stall.injected());
    EXPECT_NEAR(s.lastStallSeconds(), 0.03, 1e-12);
    EXPECT_EQ(s.movement({3, 0}, 1.032).kind, Kind::deferredToGlideByBurst);
    EXPECT_NEAR(s.burstWindowUntil(), 1.036, 1e-12); // the window slides with the burst
    // Everything owed goes out with the next ordinary frame.
    EXPECT_EQ(s.movement({4, 0}, 1.042).injected(), (Vec2{9, 0}));
    EXPECT_EQ(s.debt(), Vec2::zero());
}

TEST(MotionSmootherTest, LargeDebtIsCappedAndWithoutDeferringEverythingGoesOut) {
    MotionSmoother s;
    s.gestureBegan();
    EXPECT_EQ(s.movement({100, 0}, 1.0).kind, Kind::deferredToGlideByCap);
    EXPECT_EQ(s.outstandingDebtPoints(), 100.0);

    MotionSmoother raw;
    raw.defersToGlide = false;
    raw.predictsThroughDropouts = true;
    raw.gestureBegan();
    EXPECT_EQ(raw.movement({100, 0}, 1.0).injected(), (Vec2{100, 0}));
    EXPECT_EQ(raw.movement({1, 0}, 2.0).injected(), (Vec2{1, 0})); // a long gap is no stall either
    EXPECT_FALSE(raw.tick(2.5));                                   // and no prediction runs
}

TEST(MotionSmootherTest, GlidePaysDownTheDebt) {
    MotionSmoother s;
    s.gestureBegan();
    s.movement({100, 0}, 1.0); // deferred by the cap, no burst window open
    const double expected[] = {38, 23.56, 14.6072, 12, 11.8328};
    double t = 1.0;
    for (double pay : expected) {
        t += 0.008;
        const auto move = s.tick(t);
        ASSERT_TRUE(move) << pay;
        EXPECT_NEAR(move->x, pay, 1e-9);
        EXPECT_EQ(move->y, 0.0);
    }
    EXPECT_FALSE(s.tick(t + 0.008));
    EXPECT_NEAR(s.outstandingDebtPoints(), 0, 1e-9);
}

TEST(MotionSmootherTest, LargeDebtGlidesAtMostNinetyPerTick) {
    MotionSmoother s;
    s.gestureBegan();
    s.movement({0, 300}, 1.0);
    EXPECT_EQ(s.tick(1.008), (Vec2{0, 90}));
    EXPECT_NEAR(s.tick(1.016)->y, 0.38 * 210, 1e-9);
}

TEST(MotionSmootherTest, NoGlideInsideTheBurstWindow) {
    MotionSmoother s;
    s.gestureBegan();
    s.movement({1, 0}, 1.0);
    s.movement({20, 0}, 1.1); // stall: window open until 1.104
    EXPECT_FALSE(s.tick(1.102));
    EXPECT_EQ(s.tick(1.104), (Vec2{12, 0}));
}

struct LeftoverCase {
    Vec2 debt;
    bool cancelled;
    std::optional<Vec2> leftover;
    bool glides;
};

TEST(MotionSmootherTest, SmallDebtsAtGestureEnd) {
    const LeftoverCase cases[] = {
        {{0.4, 0}, false, std::nullopt, false},
        {{0.3, 0.3}, false, Vec2{0.3, 0.3}, false}, // length 0.42, but |x| + |y| = 0.6
        {{0.3, 0.3}, true, std::nullopt, false},
        {{5, 0}, false, Vec2{5, 0}, true},
        {{-0.25, 0.25}, false, Vec2{-0.25, 0.25}, false},
    };
    for (const auto& c : cases) {
        MotionSmoother s;
        s.gestureBegan();
        s.movement({0, 0}, 1.0);
        EXPECT_TRUE(s.movement(c.debt, 1.5).wasDeferred()); // stall
        EXPECT_EQ(s.tick(1.6).has_value(), c.glides) << c.debt.x << "," << c.debt.y;
        if (c.glides) continue;
        EXPECT_EQ(s.gestureFinished(c.cancelled), c.leftover) << c.debt.x << "," << c.debt.y;
        EXPECT_EQ(s.debt(), Vec2::zero());
        EXPECT_FALSE(s.lastArrivalSeconds());
    }
}

TEST(MotionSmootherTest, FrameArrivedMovesTheStallReference) {
    MotionSmoother s;
    s.gestureBegan();
    s.movement({1, 0}, 1.0);
    s.frameArrived(1.02);
    EXPECT_TRUE(s.movement({1, 0}, 1.04).injected()); // 20 ms since the motionless frame
    EXPECT_EQ(s.predictor().lastObservedSeconds(), 1.04);
}

// 120 Hz frames of `speed` points per second along x, through the smoother.
double feedSteady(MotionSmoother& s, double speed, double from, int frames) {
    double t = from;
    for (int i = 0; i < frames; ++i) {
        t = from + i / 120.0;
        EXPECT_TRUE(s.movement({speed / 120.0, 0}, t).injected());
    }
    return t;
}

TEST(MotionSmootherTest, DropoutCoverPredictsAndIsOwedBack) {
    MotionSmoother s;
    s.predictsThroughDropouts = true;
    s.gestureBegan();
    const double last = feedSteady(s, 500, 1.0, 60);
    double predicted = 0;
    double t = last;
    for (int i = 0; i < 12; ++i) {
        t += 0.008;
        if (auto p = s.tick(t)) predicted += p->x;
    }
    ASSERT_GT(predicted, 1.0);
    EXPECT_NEAR(s.debt().x, -predicted, 1e-9);
    // Real motion after the dropout is reduced by what was predicted.
    const auto after = s.movement({30, 0}, t + 0.001);
    EXPECT_EQ(after.kind, Kind::deferredToGlideByStall); // the gap was a stall as well
    EXPECT_NEAR(s.debt().x, 30 - predicted, 1e-9);
    const auto episode = s.drainPredictionEpisode();
    ASSERT_TRUE(episode);
    EXPECT_NEAR(episode->points, predicted, 1e-9);
    EXPECT_FALSE(s.drainPredictionEpisode());
}

TEST(MotionSmootherTest, OpenEpisodeHoldsTheDebt) {
    MotionSmoother s;
    s.predictsThroughDropouts = true;
    s.setDropoutCoverHorizonSeconds(0.05);
    s.gestureBegan();
    const double last = feedSteady(s, 500, 1.0, 60);
    s.tick(last + 0.04); // opens the episode
    double t = last + 0.04;
    while (s.tick(t += 0.008)) {
    }
    // Past the horizon the episode stays open until real data comes: no glide of the (negative) debt.
    ASSERT_LT(s.debt().x, -0.5);
    EXPECT_TRUE(s.predictor().isCovering(t + 0.008));
    EXPECT_FALSE(s.tick(t + 0.008));
}

TEST(MotionSmootherTest, HorizonIsClamped) {
    MotionSmoother s;
    EXPECT_EQ(s.dropoutCoverHorizonSeconds(), 0.25);
    s.setDropoutCoverHorizonSeconds(0.1);
    EXPECT_EQ(s.dropoutCoverHorizonSeconds(), 0.1);
    s.setDropoutCoverHorizonSeconds(3);
    EXPECT_EQ(s.dropoutCoverHorizonSeconds(), 0.25);
    s.setDropoutCoverHorizonSeconds(-1);
    EXPECT_EQ(s.dropoutCoverHorizonSeconds(), 0.0);
}

} // namespace
} // namespace velto
