#include "VeltoCore/pointer/VelocityWindow.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(VelocityWindowTest, KeepsTheWindowPlusOneAnchor) {
    VelocityWindow w(30 * kMs);
    ASSERT_EQ(w.history().size(), 1u); // the origin
    for (uint64_t i = 1; i <= 10; ++i)
        w.record(i * 8 * kMs, double(i), 2.0 * double(i));
    // At 80 ms the window starts at 50 ms: 48 ms is the anchor, then 56...80 ms.
    ASSERT_EQ(w.history().size(), 5u);
    EXPECT_EQ(w.history().front().elapsed, 48 * kMs);
    EXPECT_EQ(w.history().back().elapsed, 80 * kMs);
    const Vec2 v = w.velocity();
    EXPECT_NEAR(v.x, 4.0 / 0.032, 1e-9);
    EXPECT_NEAR(v.y, 8.0 / 0.032, 1e-9);
    EXPECT_NEAR(w.speed(), v.magnitude(), 1e-12);
}

TEST(VelocityWindowTest, FirstSampleIsMeasuredFromTheOrigin) {
    VelocityWindow w(30 * kMs);
    w.record(10 * kMs, 1, 0);
    EXPECT_NEAR(w.velocity().x, 100, 1e-9);
    // Early in a gesture the reach is only the elapsed time, so the origin stays the anchor.
    w.record(20 * kMs, 2, 0);
    EXPECT_EQ(w.history().size(), 3u);
    EXPECT_NEAR(w.velocity().x, 100, 1e-9);
}

TEST(VelocityWindowTest, CloseEntriesUseTheMinimumSpan) {
    VelocityWindow w(30 * kMs);
    w.record(1 * kMs, 1, 0);
    ASSERT_EQ(w.history().size(), 2u);
    EXPECT_NEAR(w.velocity().x, 1 / 0.005, 1e-9); // 5 ms, not 1 ms
}

TEST(VelocityWindowTest, ResetGoesBackToTheOrigin) {
    VelocityWindow w(30 * kMs);
    w.record(10 * kMs, 5, 5);
    w.reset();
    EXPECT_EQ(w, VelocityWindow(30 * kMs));
    EXPECT_EQ(w.velocity(), Vec2::zero());
}

} // namespace
} // namespace velto
