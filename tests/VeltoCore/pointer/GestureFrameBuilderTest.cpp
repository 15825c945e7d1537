#include "VeltoCore/pointer/GestureFrameBuilder.h"

#include "VeltoCore/pointer/PointerProcessor.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

TEST(GestureFrameBuilderTest, FreshBuilderHasNothing) {
    GestureFrameBuilder b;
    EXPECT_FALSE(b.flush());
    EXPECT_FALSE(b.end());
    b.addSample({1, 1}, 1.0);
    EXPECT_TRUE(b.pending().empty());
    EXPECT_FALSE(b.isActive());
    EXPECT_FALSE(b.currentGeneration());
}

struct StampCase {
    double at;
    uint64_t elapsed;
};

TEST(GestureFrameBuilderTest, StampsElapsedNanoseconds) {
    const StampCase cases[] = {
        {10.004, 4'000'000},
        {9.9, 0}, // before the reference
        {10.0, 0},
        {11.5, 1'500'000'000},
    };
    GestureFrameBuilder b;
    EXPECT_EQ(b.begin(10.0), 1u);
    EXPECT_EQ(b.currentGeneration(), 1u);
    for (const auto& c : cases)
        b.addSample({0.1, -2}, c.at);
    const auto batch = b.flush();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->samples.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(batch->samples[i].elapsedNanoseconds, cases[i].elapsed) << cases[i].at;
        EXPECT_EQ(batch->samples[i].x, 0.1f);
        EXPECT_EQ(batch->samples[i].y, -2.0f);
    }
}

TEST(GestureFrameBuilderTest, FlushKeepsTheNewest64) {
    GestureFrameBuilder b;
    const uint32_t g = b.begin(0);
    for (int i = 0; i < 70; ++i)
        b.addSample({double(i), 0}, i * 0.001);
    const auto batch = b.flush();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->generation, g);
    ASSERT_EQ(batch->samples.size(), 64u);
    EXPECT_EQ(batch->samples.front().x, 6.0f);
    EXPECT_EQ(batch->samples.back().x, 69.0f);
    EXPECT_FALSE(b.flush());
}

TEST(GestureFrameBuilderTest, GenerationsAndEnd) {
    GestureFrameBuilder b;
    b.begin(0);
    b.addSample({1, 0}, 0.01);
    EXPECT_EQ(b.begin(1), 2u); // pending samples of the earlier gesture are dropped
    EXPECT_TRUE(b.pending().empty());
    b.addSample({1, 0}, 1.01);
    EXPECT_EQ(b.end(), 2u);
    EXPECT_TRUE(b.pending().empty());
    EXPECT_FALSE(b.flush());
    EXPECT_FALSE(b.end());

    GestureFrameBuilder wrap(4294967295u);
    EXPECT_EQ(wrap.begin(0), 0u);
    EXPECT_EQ(wrap.begin(0), 1u);
}

TEST(GestureFrameBuilderTest, UnsendableSamplesAreDropped) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    GestureFrameBuilder b;
    b.begin(1.0);
    b.addSample({std::nan(""), 0}, 1.1);
    b.addSample({0, inf}, 1.1);
    b.addSample({1e39, 0}, 1.1); // overflows a single-precision coordinate
    b.addSample({1, 1}, inf);
    b.addSample({1, 1}, std::nan(""));
    b.addSample({1, 1}, 1e12); // more than 584 years after the reference
    EXPECT_TRUE(b.pending().empty());
    b.addSample({1, 1}, 1.1);
    EXPECT_EQ(b.pending().size(), 1u);
}

TEST(GestureFrameBuilderTest, FramesFeedThePointerProcessor) {
    GestureFrameBuilder b;
    PointerProcessor p(AccelerationCurve::none(), OneEuroFilter(1.0, 0.03, 1.0), 30'000'000);
    const uint32_t g = b.begin(100.0);
    b.addSample({3, 4}, 100.010);
    const auto batch = b.flush();
    PointerFrame frame;
    frame.generation = batch->generation;
    frame.samples = batch->samples;
    const auto decisions = p.process(frame);
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0], PointerDecision::gestureBegan());
    EXPECT_EQ(decisions[1], PointerDecision::move({3, 4}));
    EXPECT_EQ(p.activeGeneration(), g);
}

} // namespace
} // namespace velto
