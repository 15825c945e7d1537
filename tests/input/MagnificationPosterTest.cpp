/*
 * Checks how pinch input becomes magnify events and how modifier masks become event flags. A pinch
 * frame carries the running total of its generation; the poster posts the differences, may hold
 * back part of one, and hands that part over on tick or on a normal finish. Times are passed in as
 * seconds, so no test has to wait.
 */
#include "input/MagnificationPoster.h"

#include "input/ModifierFlagMapping.h"
#include "tests/support/RecordingInjector.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

class MagnificationPosterTest : public ::testing::Test {
protected:
    std::shared_ptr<test::RecordingInjector> injector = std::make_shared<test::RecordingInjector>();
    // Must stay below injector: members are built in order of declaration, and the poster is given
    // that pointer.
    MagnificationPoster poster{injector};

    // Reduces the recorded events to phase and value, and checks on the way that each one is
    // stamped with the injector's uptime.
    std::vector<std::pair<GesturePhase, double>> steps() const {
        std::vector<std::pair<GesturePhase, double>> out;
        for (const auto& e : injector->magnifyEvents()) {
            EXPECT_EQ(e.timestampNanoseconds, injector->uptimeNanoseconds());
            out.emplace_back(e.phase, e.magnification);
        }
        return out;
    }
};

TEST_F(MagnificationPosterTest, CumulativeMagnificationBecomesIncrements) {
    poster.apply({1, 0.0f}, 1.000);
    EXPECT_TRUE(injector->events().empty()) << "a zero increment posts nothing";
    poster.apply({1, 0.05f}, 1.008);
    // 0.12 is the total so far, so the step is 0.12 - 0.05 = 0.07.
    poster.apply({1, 0.12f}, 1.016);
    const auto s = steps();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, GesturePhase::began);
    EXPECT_NEAR(s[0].second, 0.05, 1e-6);
    EXPECT_EQ(s[1].first, GesturePhase::changed);
    EXPECT_NEAR(s[1].second, 0.07, 1e-6);
}

TEST_F(MagnificationPosterTest, ANewPinchEndsTheOpenOne) {
    poster.apply({1, 0.2f}, 1.000);
    // The total starts afresh with generation 2, so the step is 0.1 and not 0.1 - 0.2.
    poster.apply({2, 0.1f}, 1.008);
    const auto s = steps();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], std::make_pair(GesturePhase::ended, 0.0));
    EXPECT_EQ(s[2].first, GesturePhase::began);
    EXPECT_NEAR(s[2].second, 0.1, 1e-6);
}

TEST_F(MagnificationPosterTest, FinishingPostsOrDropsWhatTheUpsamplerHolds) {
    struct Case {
        bool cancelled;
        std::vector<GesturePhase> phases;
    };
    const Case cases[] = {
        {true, {GesturePhase::began, GesturePhase::changed, GesturePhase::cancelled}},
        {false, {GesturePhase::began, GesturePhase::changed, GesturePhase::changed, GesturePhase::ended}},
    };
    uint32_t generation = 10;
    for (const auto& c : cases) {
        injector->clear();
        poster.apply({generation, 0.2f}, 1.000);
        poster.apply({generation, 0.4f}, 1.050); // slow: half now, half queued
        // Of the second step of 0.2, one 0.1 is posted and the other still queued. Cancelling
        // drops the queued half; a normal finish posts it as one more changed before ended.
        poster.finish(c.cancelled);
        std::vector<GesturePhase> phases;
        for (const auto& [phase, value] : steps())
            phases.push_back(phase);
        EXPECT_EQ(phases, c.phases) << c.cancelled;
        EXPECT_EQ(steps().back().second, 0.0);
        poster.tick(2.0);
        EXPECT_EQ(steps().size(), c.phases.size()) << "nothing left queued";
        ++generation;
    }
}

TEST_F(MagnificationPosterTest, TheTickReleasesQueuedIncrements) {
    poster.apply({1, 0.2f}, 1.000);
    poster.apply({1, 0.4f}, 1.050);
    // 1 ms after the frame the queued half is still held; by 10 ms it has become due.
    poster.tick(1.051);
    EXPECT_EQ(steps().size(), 2u);
    poster.tick(1.060);
    ASSERT_EQ(steps().size(), 3u);
    EXPECT_EQ(steps()[2].first, GesturePhase::changed);
    EXPECT_NEAR(steps()[2].second, 0.1, 1e-6);
}

TEST_F(MagnificationPosterTest, EndingAPinchThatPostedNothingPostsNothing) {
    poster.finish(false);
    poster.apply({1, 0.0f}, 1.0);
    poster.finish(true);
    EXPECT_TRUE(injector->events().empty());
}

TEST(ModifierFlagMappingTest, MaskBitsBecomeEventFlags) {
    EXPECT_EQ(ModifierFlagMapping::flags(ModifierMask::fromRaw(0x09)).rawValue, 0x120000u);
    // Bit 0x40 maps to no flag, while the six bits below it together give 0x9F0000.
    EXPECT_EQ(ModifierFlagMapping::flags(ModifierMask::fromRaw(0x40)).rawValue, 0u);
    EXPECT_EQ(ModifierFlagMapping::flags(ModifierMask::fromRaw(0x3F)).rawValue, 0x9F0000u);
    // Releasing shift takes away 0x20000 alone; 0x100, which comes from no mask bit, has to
    // survive.
    EXPECT_EQ(
        ModifierFlagMapping::flagsAfterReleasing(EventFlags::fromRaw(0x120000 | 0x100), ModifierMask::shift())
            .rawValue,
        0x100100u);
}

} // namespace
} // namespace velto
