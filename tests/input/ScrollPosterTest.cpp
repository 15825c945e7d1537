/*
 * Feeds ScrollPoster frames, ticks and finishes at hand-picked times and compares the scroll
 * events that reach a recording injector. A frame carries the gesture's whole displacement so far,
 * and the poster turns its growth into whole-point steps; finish() closes the gesture and may
 * start a glide, which tick() then drives. The poster's output is mostly read through steps(),
 * which reduces an event to phase, momentum phase and delta. The last test runs MomentumModel on
 * its own, with no poster or injector.
 */
#include "input/ScrollPoster.h"

#include "tests/support/RecordingInjector.h"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace velto {
namespace {

// What a test compares of a scroll event.
struct Step {
    GesturePhase phase;
    MomentumPhase momentum;
    int32_t delta;
    bool operator==(const Step&) const = default;
};
// GoogleTest prints a failed comparison through this, so the two phases show up as their enum
// numbers.
std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "{" << int(s.phase) << "," << int(s.momentum) << "," << s.delta << "}";
}

class ScrollPosterTest : public ::testing::Test {
protected:
    // Declared before poster, which is initialised from it.
    std::shared_ptr<test::RecordingInjector> injector = std::make_shared<test::RecordingInjector>();
    ScrollPoster poster{injector};

    // Checks on the way the fields that Step leaves out: pixel units, continuous, one wheel, and a
    // point delta equal to the wheel delta. EXPECT does not stop the loop, so a bad event still
    // appears in the result.
    std::vector<Step> steps() const {
        std::vector<Step> out;
        for (const auto& e : injector->scrollEvents()) {
            EXPECT_EQ(e.wheel1, e.pointDeltaAxis1);
            EXPECT_TRUE(e.continuous);
            EXPECT_EQ(e.units, ScrollUnit::pixel);
            EXPECT_EQ(e.wheelCount, 1);
            out.push_back({e.scrollPhase, e.momentumPhase, e.wheel1});
        }
        return out;
    }
    // y and x are totals since the gesture began, not the change since the last frame. The
    // velocity decides whether finish() starts a glide.
    static ScrollFrame frame(uint32_t generation, double y, double velocityY = 0, double x = 0) {
        return {generation, {x, y}, {0, velocityY}};
    }
};

constexpr auto began = GesturePhase::began;
constexpr auto changed = GesturePhase::changed;
constexpr auto ended = GesturePhase::ended;
constexpr auto none = GesturePhase::none;

TEST_F(ScrollPosterTest, CumulativeDisplacementBecomesWholePointStepsWithPhases) {
    poster.apply(frame(3, 0.4), 1.000);
    // 0.4 rounded to no step, so this second frame is the one that carries began. 1.1 gives 1, and
    // 2.6 then gives 2 because 1.6 points are still owed; the sum, 3, is 2.6 rounded.
    poster.apply(frame(3, 1.1), 1.008);
    poster.apply(frame(3, 2.6), 1.016);
    EXPECT_EQ(steps(),
              (std::vector<Step>{{began, MomentumPhase::none, 1}, {changed, MomentumPhase::none, 2}}));
    EXPECT_TRUE(poster.isScrolling());
    poster.finish();
    EXPECT_EQ(steps().back(), (Step{ended, MomentumPhase::none, 0}));
    EXPECT_FALSE(poster.isScrolling());
}

TEST_F(ScrollPosterTest, OnlyTheVerticalAxisScrolls) {
    poster.apply(frame(1, 0, 0, 40), 1.000);
    poster.apply(frame(1, 0, 0, 80), 1.008);
    EXPECT_TRUE(injector->events().empty());
}

TEST_F(ScrollPosterTest, AGestureThatNeverMovedAWholePointEndsSilentlyWithoutMomentum) {
    // 0.3 rounds to no step, so began is never posted and finish() has nothing to close. The speed
    // of 5000 would be ample for a glide, but a glide needs a gesture that scrolled.
    poster.apply(frame(1, 0.3, 5000), 1.0);
    poster.finish();
    poster.tick(1.008);
    poster.tick(1.016);
    EXPECT_TRUE(injector->events().empty());
    EXPECT_FALSE(poster.isCoasting());
}

TEST_F(ScrollPosterTest, ANewGenerationFlushesAndEndsTheOpenOneWithoutMomentum) {
    poster.apply(frame(3, 10, 2000), 1.000);
    poster.apply(frame(3, 20, 2000), 1.050); // slow: half now, half queued
    // Generation 3 still owes 5 of its second 10 points. They go out before its ended, and ended
    // goes out before the new began, so the two gestures do not overlap.
    poster.apply(frame(4, 3), 1.051);
    EXPECT_EQ(steps(), (std::vector<Step>{{began, MomentumPhase::none, 10},
                                          {changed, MomentumPhase::none, 5},
                                          {changed, MomentumPhase::none, 5}, // generation 3's leftover
                                          {ended, MomentumPhase::none, 0},
                                          {began, MomentumPhase::none, 3}}));
    EXPECT_FALSE(poster.isCoasting());
}

TEST_F(ScrollPosterTest, AFrameOfAnEndedGestureComesLateAndPostsNothing) {
    // A late frame carries its gesture's whole displacement: taken for a new gesture it would scroll all of
    // it again and leave that scroll open.
    struct Op {
        std::optional<uint32_t> generation; // none: finish
        double y = 0;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<Step> expected;
    };
    const auto finish = Op{std::nullopt};
    // In the fourth case {1, 90} arrives while gesture 3 stands at 5. It is dropped without
    // touching the open gesture, so {3, 8} then adds 8 - 5 = 3.
    const Case cases[] = {
        {"after its finish",
         {{3, 10}, {3, 20}, finish, {3, 20}, {3, 25}, {4, 6}},
         {{began, MomentumPhase::none, 10},
          {changed, MomentumPhase::none, 10},
          {ended, MomentumPhase::none, 0},
          {began, MomentumPhase::none, 6}}},
        {"after a second finish with nothing open (the session's release)",
         {{3, 10}, finish, finish, {3, 12}},
         {{began, MomentumPhase::none, 10}, {ended, MomentumPhase::none, 0}}},
        {"after a newer gesture ended it",
         {{3, 10}, {4, 3}, {3, 30}, {4, 5}},
         {{began, MomentumPhase::none, 10},
          {ended, MomentumPhase::none, 0},
          {began, MomentumPhase::none, 3},
          {changed, MomentumPhase::none, 2}}},
        {"of a gesture before the one that ended last",
         {{1, 40}, {1, 90}, finish, {2, 20}, finish, {3, 5}, {1, 90}, {3, 8}},
         {{began, MomentumPhase::none, 40},
          {changed, MomentumPhase::none, 50},
          {ended, MomentumPhase::none, 0},
          {began, MomentumPhase::none, 20},
          {ended, MomentumPhase::none, 0},
          {began, MomentumPhase::none, 5},
          {changed, MomentumPhase::none, 3}}},
        // Gesture 2's frame overtaken by gesture 3's start: the open gesture goes on.
        {"of a gesture between the one that ended last and the open one",
         {{1, 40}, finish, {3, 5}, {2, 20}, {3, 8}, finish},
         {{began, MomentumPhase::none, 40},
          {ended, MomentumPhase::none, 0},
          {began, MomentumPhase::none, 5},
          {changed, MomentumPhase::none, 3},
          {ended, MomentumPhase::none, 0}}},
        {"of an older gesture while the first one seen is open",
         {{5, 10}, {4, 30}, {5, 12}},
         {{began, MomentumPhase::none, 10}, {changed, MomentumPhase::none, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = std::make_shared<test::RecordingInjector>();
        // steps() reads the fixture's injector, so it has to point at this case's recorder. The
        // fresh poster has seen none of the earlier cases' generations, which reuse the same
        // numbers.
        injector = recording;
        ScrollPoster fresh{recording};
        double t = 1.0;
        for (const auto& op : c.ops) {
            // Frames at twice the display's pace, so that a skipped one leaves none to be spread out.
            if (op.generation)
                fresh.apply(frame(*op.generation, op.y), t += 0.004);
            else
                fresh.finish();
        }
        EXPECT_EQ(steps(), c.expected);
    }
}

TEST_F(ScrollPosterTest, QueuedHalvesComeOutOnTheTick) {
    poster.apply(frame(3, 10), 1.000);
    // This frame comes 50 ms after the first, so 5 of its 10 new points go out at once and 5 wait
    // for a tick.
    poster.apply(frame(3, 20), 1.050);
    poster.tick(1.051); // not yet due
    EXPECT_EQ(steps().size(), 2u);
    poster.tick(1.060);
    EXPECT_EQ(steps().back(), (Step{changed, MomentumPhase::none, 5}));
}

TEST_F(ScrollPosterTest, SlowFingersLiftWithoutMomentum) {
    // 10 points per second is too slow to start a glide, even though the gesture scrolled 30
    // points.
    poster.apply(frame(1, 30, 10), 1.0);
    poster.finish();
    EXPECT_FALSE(poster.isCoasting());
}

TEST_F(ScrollPosterTest, AFastFlickGlidesWithMomentumPhasesUntilItSlowsBelowTheStopSpeed) {
    poster.apply(frame(1, 30, 1500), 1.0);
    poster.finish();
    EXPECT_TRUE(poster.isCoasting());
    injector->clear();
    double t = 1.0;
    poster.tick(t); // only records its time
    EXPECT_TRUE(injector->events().empty());
    // The cap on ticks ends the loop should the glide never stop.
    int ticks = 0;
    while (poster.isCoasting() && ticks < 1000) {
        t += 0.008;
        poster.tick(t);
        ++ticks;
    }
    const auto s = steps();
    // Guards front() and back() below, and makes sure there is at least one step between them to
    // check.
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.front().momentum, MomentumPhase::began);
    EXPECT_EQ(s.front().phase, none);
    // The product is about 11.67 and rounds to 12; the speed decays before it is used for the
    // step.
    EXPECT_EQ(s.front().delta, 12); // 1500 × 0.03^0.008 × 0.008
    for (std::size_t i = 1; i + 1 < s.size(); ++i)
        EXPECT_EQ(s[i].momentum, MomentumPhase::continued);
    EXPECT_EQ(s.back(), (Step{none, MomentumPhase::ended, 0}));
    // 1500 × 0.03^t falls to 12 at t = ln(125) / ln(33.3) ≈ 1.377 s. The first 8 ms tick past that
    // is the 173rd, at 1.384 s.
    EXPECT_NEAR(t - 1.0, 1.38, 0.01);
    int total = 0;
    for (const auto& step : s)
        total += step.delta;
    // 0.0080 is 12 / 1500, the share of the speed left at the stop, which makes the distance about
    // 424 points. Decaying before each step leaves the ticked sum some 6 points short of that, and
    // the tolerance covers this and the rounding.
    EXPECT_NEAR(total, 1500 * (1 - 0.0080) / std::log(1 / 0.03), 15) << "the glide covers v/ln(1/decay)";
}

TEST_F(ScrollPosterTest, StoppingMomentumAnnouncesTheEndOnce) {
    poster.apply(frame(1, 30, 3000), 1.0);
    poster.finish();
    poster.tick(1.000);
    // The second tick posts the momentum's began, and only an announced glide needs an ended.
    poster.tick(1.008);
    injector->clear();
    poster.stopMomentum();
    poster.stopMomentum();
    EXPECT_EQ(steps(), (std::vector<Step>{{none, MomentumPhase::ended, 0}}));
    EXPECT_FALSE(poster.isCoasting());

    // Stopped before its first announcement: nothing to end.
    poster.apply(frame(2, 30, 3000), 2.0);
    poster.finish();
    injector->clear();
    poster.stopMomentum();
    EXPECT_TRUE(injector->events().empty());
}

TEST_F(ScrollPosterTest, ANewGestureEndsAnnouncedMomentumFirst) {
    poster.apply(frame(1, 30, 3000), 1.0);
    poster.finish();
    poster.tick(1.000);
    poster.tick(1.008);
    injector->clear();
    poster.apply(frame(2, 5), 1.1);
    EXPECT_EQ(steps(), (std::vector<Step>{{none, MomentumPhase::ended, 0}, {began, MomentumPhase::none, 5}}));
    EXPECT_FALSE(poster.isCoasting());
}

TEST_F(ScrollPosterTest, HugeDisplacementsSaturateTheWheelFields) {
    poster.apply(frame(1, 3e38), 1.0);
    poster.apply(frame(2, -3e38), 1.1);
    const auto s = steps();
    // The three are the first began, its ended with delta 0, and the second began. Converting a
    // double outside the range of int32_t is undefined behaviour in C++, so the value has to be
    // clamped first.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].delta, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(s[2].delta, std::numeric_limits<int32_t>::min());
}

TEST(MomentumModelTest, LaunchesOnlyFromFiniteVelocitiesAtTheStopSpeed) {
    MomentumModel m(0.03, 12);
    m.launch({0, 11.9});
    EXPECT_FALSE(m.active);
    // The speed counts along either axis, and exactly the stop speed of 12 is enough.
    m.launch({12, 0});
    EXPECT_TRUE(m.active);
    // m is still active from the launch above, so this also shows that a refused launch stops a
    // running glide.
    m.launch({0, std::numeric_limits<double>::infinity()});
    EXPECT_FALSE(m.active);
    m.launch({std::nan(""), 100});
    EXPECT_FALSE(m.active);

    // Rounding keeps the fraction for the next step.
    MomentumModel slow(0.5, 1);
    slow.launch({0, 100});
    const auto a = slow.tick(0.01); // 100 × 0.5^0.01 × 0.01 ≈ 0.993
    ASSERT_TRUE(a);
    EXPECT_EQ(a->y, 1);
    // 0.9931 was rounded up to 1, so the next step starts 0.0069 in debt. Without this the
    // rounding errors would add up over a long glide.
    EXPECT_NEAR(slow.remainder.y, -0.0069, 1e-3);
    slow.stop();
    // A stopped model returns no step at all, which differs from a step of zero.
    EXPECT_FALSE(slow.tick(0.01));
    EXPECT_EQ(slow.velocity, Vec2::zero());
}

} // namespace
} // namespace velto
