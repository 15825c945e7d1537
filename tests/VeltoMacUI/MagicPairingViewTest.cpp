/*
 * Checks how MagicPairingView turns a clock reading into the elapsed time of its stage. The tests
 * pass the current instant in, so nothing waits. Elapsed time counts from the view's start at 1.8
 * times the clock, or stands at the settled time under reduced motion.
 */
#include "VeltoMacUI/MagicPairingView.h"

#include "tests/VeltoMacUI/PairingCodes.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Clock = MagicPairingView::Clock;

TEST(MagicPairingViewTest, ElapsedRunsAt1_8TimesRealTime) {
    const auto start = Clock::time_point{} + 1h;
    const MagicPairingView view(testing::kPairingCode, false, start);
    ASSERT_TRUE(view.artwork());
    EXPECT_FALSE(view.still());
    EXPECT_TRUE(view.animates());
    EXPECT_EQ(view.elapsed(start), 0);
    EXPECT_DOUBLE_EQ(view.elapsed(start + 1s), 1.8);
    // The whole reveal takes about 1.94 seconds.
    EXPECT_EQ(PairingChoreography::stage(view.elapsed(start + 1940ms)), PairingChoreography::Stage::reveal);
    // 1.94 * 1.8 = 3.492 is just short of settling at 3.5, while 1.95 * 1.8 = 3.51 is past it.
    EXPECT_EQ(PairingChoreography::stage(view.elapsed(start + 1950ms)), PairingChoreography::Stage::settled);
    EXPECT_DOUBLE_EQ(view.stage(start + 500ms)->elapsed, 0.9);
}

TEST(MagicPairingViewTest, ReduceMotionShowsTheFinishedCardAtOnce) {
    const auto start = Clock::now();
    MagicPairingView view(testing::kPairingCode, true, start);
    EXPECT_FALSE(view.animates());
    for (auto now : {start, start + 100ms, start + 1h})
        EXPECT_EQ(view.elapsed(now), PairingChoreography::settledAt);
    const auto frame = view.stage(start)->frame();
    EXPECT_TRUE(frame.particles.empty());
    EXPECT_EQ(frame.qrOpacity, 1);

    // Turned off while shown, the view plays from its own start.
    view.setReduceMotion(false);
    EXPECT_TRUE(view.animates());
    EXPECT_DOUBLE_EQ(view.elapsed(start + 1s), 1.8);
}

TEST(MagicPairingViewTest, CodeWithoutASymbolDrawsNothing) {
    const MagicPairingView view(testing::kTooLongCode, false);
    EXPECT_FALSE(view.artwork());
    // Without artwork the view is neither still nor animated, and stage() returns an empty value
    // that must be checked before use.
    EXPECT_FALSE(view.still());
    EXPECT_FALSE(view.animates());
    EXPECT_FALSE(view.stage(Clock::now()));
}

} // namespace
} // namespace velto
