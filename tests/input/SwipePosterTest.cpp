/*
 * Drives SwipePoster with swipe frames and finishes and checks what reaches the injector: dock
 * swipe events, or the key presses of a system shortcut. A new swipe is first sorted by
 * SwipeArbiter, to be replayed frame by frame or deferred until it has gone far enough to press
 * the shortcut. Finishing a replayed swipe ends it, cancels it or starts a timed walk to a whole
 * page, and retires its generation so that late frames are dropped. Walks run on virtual time,
 * which advance() moves together with the injector's clock. The arbiter and the walk's log text
 * are also tested alone.
 */
#include "input/SwipePoster.h"

#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/VirtualTime.h"

#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMs = 1'000'000;

class SwipePosterTest : public ::testing::Test {
protected:
    SwipePosterTest() {
        hotKeys->set(33, 125, 0x40000); // application windows: control + down arrow
        // The probe counts its calls and answers from overlayShowing, so a test can both change
        // the answer and see when the poster asks.
        poster = SwipePoster::make(injector,
                                   [this] {
                                       ++probes;
                                       return overlayShowing;
                                   },
                                   SystemShortcut(hotKeys), {vt.io.get_executor(), unowned(vt.clock)});
    }

    // Uses shared_ptr's aliasing constructor with an empty owner: the result points at the clock
    // but never deletes it. The clock must therefore outlive whatever holds the pointer.
    static std::shared_ptr<SleepClock> unowned(SleepClock& clock) {
        return {std::shared_ptr<void>{}, &clock};
    }

    std::vector<DockSwipeEvent> swipes() const { return injector->dockSwipeEvents(); }
    // Moves both clocks the poster reads.
    void advance(uint64_t nanoseconds) {
        // The injector's clock moves first, so a walk step woken by the second call is stamped
        // with the new time.
        injector->advance(nanoseconds);
        vt.clock.advance(std::chrono::nanoseconds(nanoseconds));
    }

    // Members are destroyed in reverse order, so being declared first keeps the context and the
    // clock alive until the poster is gone.
    test::VirtualTime vt;
    std::shared_ptr<test::RecordingInjector> injector = std::make_shared<test::RecordingInjector>();
    std::shared_ptr<test::FakeHotKeyProvider> hotKeys = std::make_shared<test::FakeHotKeyProvider>();
    int probes = 0;
    bool overlayShowing = false;
    std::shared_ptr<SwipePoster> poster;
};

TEST_F(SwipePosterTest, FramesReplayAsDockSwipesAndOnlyANewSwipeAsksForTheOverlay) {
    poster->apply({7, SwipeAxis::vertical, -0.2f});
    EXPECT_EQ(probes, 1);
    advance(8 * kMs);
    poster->apply({7, SwipeAxis::vertical, -0.4f});
    EXPECT_EQ(probes, 1);
    const auto s = swipes();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].axis, SwipeAxis::vertical);
    EXPECT_EQ(s[0].phase, GesturePhase::began);
    // The frame holds a float, and double(-0.2f) is not the same number as -0.2, so the expected
    // value takes the same conversion.
    EXPECT_EQ(s[0].progress, double(-0.2f));
    EXPECT_EQ(s[1].phase, GesturePhase::changed);
    EXPECT_EQ(s[1].progress, double(-0.4f));
    EXPECT_EQ(s[1].timestampNanoseconds, injector->uptimeNanoseconds());
    // A swipe that opens the overview is remembered as a request.
    EXPECT_EQ(poster->overlay().requestedAtSeconds, 1.0);

    // A horizontal swipe records no request.
    poster->finish(7, false);
    poster->apply({8, SwipeAxis::horizontal, -0.2f});
    // The clock reads 1.008 s by now, so a request recorded by this swipe would have changed the
    // value.
    EXPECT_EQ(poster->overlay().requestedAtSeconds, 1.0);
}

TEST_F(SwipePosterTest, FinishingChoosesCancelEndOrAWalkByCommitmentAgeAndProgress) {
    struct Case {
        bool committed;
        uint64_t ageMs;
        float progress;
        std::string line;
        GesturePhase phase;
    };
    // These are the plans that close the swipe at once. A committed swipe ends without a walk when
    // it is only 20 ms old, or when it has barely moved (0.03); an uncommitted one is cancelled
    // however far it went.
    const Case cases[] = {
        {true, 20, -0.6f, "finish axis=2 committed=true progress=-0.600 age=0.020 plan=end",
         GesturePhase::ended},
        {true, 100, 0.03f, "finish axis=2 committed=true progress=0.030 age=0.100 plan=end",
         GesturePhase::ended},
        {false, 100, -0.6f, "finish axis=2 committed=false progress=-0.600 age=0.100 plan=cancel",
         GesturePhase::cancelled},
    };
    // Finishing retires a generation, so each case needs a new one or its frame would be dropped.
    uint32_t generation = 1;
    for (const auto& c : cases) {
        test::ScopedLogCapture logs;
        injector->clear();
        poster->apply({generation, SwipeAxis::vertical, c.progress});
        advance(c.ageMs * kMs);
        poster->finish(generation, c.committed);
        EXPECT_EQ(logs->texts("swipe"), std::vector<std::string>{c.line});
        const auto s = swipes();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[1].phase, c.phase);
        EXPECT_EQ(s[1].progress, double(c.progress));
        // A walk takes 16 × 8 = 128 ms, so 200 ms would be enough for one to show.
        advance(200 * kMs);
        EXPECT_EQ(swipes().size(), 2u) << "no walk";
        ++generation;
    }
}

TEST_F(SwipePosterTest, AStaleCommittedSwipeWalksToTheNextPageInSixteenEasedSteps) {
    test::ScopedLogCapture logs;
    poster->apply({7, SwipeAxis::vertical, -0.6f});
    advance(100 * kMs);
    // Drops the began event, so that index k - 1 below is the walk's step k.
    injector->clear();
    poster->finish(7, true);
    vt.runUntilIdle(); // the walk starts and waits for its first step
    EXPECT_EQ(
        logs->texts("swipe"),
        std::vector<std::string>{"finish axis=2 committed=true progress=-0.600 age=0.100 plan=walk-to--1.0"});
    EXPECT_TRUE(swipes().empty()) << "the walk waits a step first";
    for (int k = 1; k <= 16; ++k) {
        advance(8 * kMs);
        const auto s = swipes();
        // The last step posts two events: changed at the target and then ended.
        ASSERT_EQ(s.size(), std::size_t(k + (k == 16 ? 1 : 0)));
        // The walk eases out along a cubic. Step 1 covers 1 - (15/16)^3 ≈ 0.176 of the way, from
        // -0.6 to about -0.670; step 8 has covered 0.875 of it and stands at -0.95.
        const double from = double(-0.6f), eased = 1 - std::pow(1 - k / 16.0, 3);
        EXPECT_EQ(s[k - 1].phase, GesturePhase::changed);
        EXPECT_NEAR(s[k - 1].progress, from + (-1.0 - from) * eased, 1e-12);
    }
    EXPECT_EQ(swipes().back(), (DockSwipeEvent{SwipeAxis::vertical, -1.0, GesturePhase::ended,
                                               injector->uptimeNanoseconds()}));
}

TEST_F(SwipePosterTest, ANewSwipeStopsARunningWalkBeforeItsNextStep) {
    // 1.4 lies past the first page, so the walk heads on to 2.0 rather than back to 1.0.
    poster->apply({7, SwipeAxis::horizontal, 1.4f});
    advance(100 * kMs);
    poster->finish(7, true);
    vt.runUntilIdle();
    advance(8 * kMs);
    advance(8 * kMs);
    poster->apply({8, SwipeAxis::horizontal, 0.1f});
    const auto before = swipes().size();
    advance(200 * kMs);
    const auto s = swipes();
    ASSERT_EQ(s.size(), before);
    EXPECT_EQ(s.back().phase, GesturePhase::began);
    const double from = double(1.4f);
    // The event before the new began is the walk's second step: 1 - (14/16)^3 ≈ 0.330 of the way
    // from 1.4 to 2.0, or about 1.598. The interrupted walk posts no ended of its own.
    EXPECT_EQ(s[s.size() - 2].progress, from + (2.0 - from) * (1 - std::pow(1 - 2 / 16.0, 3)))
        << "the walk went to 2.0 and stopped after two steps";
}

TEST_F(SwipePosterTest, AWalkEndsQuietlyWhenThePosterIsGone) {
    poster->apply({7, SwipeAxis::horizontal, 0.5f});
    advance(100 * kMs);
    poster->finish(7, true);
    vt.runUntilIdle();
    advance(8 * kMs);
    const auto before = swipes().size();
    // The swipe's began and the walk's first step.
    ASSERT_EQ(before, 2u);
    // The walk is waiting for its second step here. When the clock moves on it must neither use
    // the destroyed poster nor post the closing event.
    poster.reset();
    advance(200 * kMs);
    EXPECT_EQ(swipes().size(), before);
}

TEST_F(SwipePosterTest, FinishedGenerationsAreFencedOff) {
    test::ScopedLogCapture logs;
    poster->apply({7, SwipeAxis::vertical, -0.2f});
    poster->finish(7, false);
    injector->clear();
    poster->apply({7, SwipeAxis::vertical, -0.3f});
    EXPECT_TRUE(injector->events().empty());
    EXPECT_EQ(logs->texts("swipe").back(), "discarding late frame for retired generation=7");

    // Finishing again, or finishing nothing, does nothing.
    poster->finish(7, true);
    // With no generation given, finish() takes the active swipe, and here there is none.
    poster->finish(std::nullopt, false);
    EXPECT_TRUE(injector->events().empty());

    // Release-all finishes whatever is active.
    poster->apply({9, SwipeAxis::horizontal, 0.3f});
    poster->finish(std::nullopt, false);
    EXPECT_EQ(swipes().back().phase, GesturePhase::cancelled);
    EXPECT_TRUE(poster->generations().isRetired(9));
}

TEST_F(SwipePosterTest, OnlyTheNewest32FinishedGenerationsStayFenced) {
    // None of these swipes was ever started, yet finish() retires their numbers too. The 33rd
    // pushes out the oldest, generation 1.
    for (uint32_t g = 1; g <= 33; ++g)
        poster->finish(g, false);
    EXPECT_EQ(poster->generations().retired.size(), 32u);
    EXPECT_FALSE(poster->generations().isRetired(1));
    injector->clear();
    poster->apply({1, SwipeAxis::horizontal, 0.2f});
    ASSERT_EQ(swipes().size(), 1u);
    EXPECT_EQ(swipes()[0].phase, GesturePhase::began) << "a very late frame starts a new swipe";
}

TEST_F(SwipePosterTest, ADeferredSwipePressesTheApplicationWindowsShortcutOnce) {
    // With this off, a downward swipe (positive progress) is held back while no overlay shows, and
    // its frames post nothing.
    poster->setCanInitiateApplicationWindows(false);
    poster->apply({5, SwipeAxis::vertical, 0.1f});
    poster->apply({5, SwipeAxis::vertical, 0.2f});
    EXPECT_TRUE(injector->events().empty());
    // 0.1 and 0.2 were too short; 0.3 passes the firing distance and presses the key before the
    // fingers lift.
    poster->apply({5, SwipeAxis::vertical, 0.3f});
    poster->finish(5, true); // at 0.3: already fired
    const auto keys = injector->keyEvents();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (KeyEvent{125, true, EventFlags::control(), injector->uptimeNanoseconds()}));
    EXPECT_FALSE(keys[1].keyDown);
    EXPECT_TRUE(swipes().empty());

    // Finishing a deferred swipe that never fired fires it when it went far enough.
    injector->clear();
    poster->apply({6, SwipeAxis::vertical, 0.1f});
    // At 0.1 the swipe is too short, so even a committed finish presses nothing.
    poster->finish(6, true);
    EXPECT_TRUE(injector->events().empty());

    // An unavailable shortcut does nothing.
    hotKeys->setAvailable(false);
    poster->apply({8, SwipeAxis::vertical, 0.1f});
    // 0.5 is far enough to fire, so the missing shortcut is the only reason that nothing is
    // posted.
    poster->apply({8, SwipeAxis::vertical, 0.5f});
    EXPECT_TRUE(injector->events().empty());
}

TEST_F(SwipePosterTest, AJustRequestedOverviewCountsAsShowingForAWhile) {
    poster->setCanInitiateApplicationWindows(false);
    poster->apply({1, SwipeAxis::vertical, -0.3f}); // opens the overview: interactive
    poster->finish(1, false);
    advance(100 * kMs);
    poster->apply({2, SwipeAxis::vertical, 0.2f}); // within the blind window: interactive
    EXPECT_EQ(poster->arbiter().current(), SwipeArbiter::Strategy::interactive);
    poster->finish(2, false);
    // 400 ms have now passed since the overview was requested, and the probe still answers false,
    // so the next downward swipe is deferred again.
    advance(300 * kMs);
    poster->apply({3, SwipeAxis::vertical, 0.2f});
    EXPECT_EQ(poster->arbiter().current(), SwipeArbiter::Strategy::deferredApplicationWindows);
    poster->finish(3, false);
    overlayShowing = true;
    poster->apply({4, SwipeAxis::vertical, 0.2f});
    EXPECT_EQ(poster->arbiter().current(), SwipeArbiter::Strategy::interactive);
}

TEST(SwipeArbiterTest, DefersOnlyDownwardVerticalSwipesItCannotStartItself) {
    struct Case {
        SwipeAxis axis;
        double progress;
        bool overlay;
        SwipeArbiter::Strategy strategy;
    };
    using S = SwipeArbiter::Strategy;
    // Downward means a positive progress. NaN is deferred like a downward swipe, and a showing
    // overlay makes the same swipe interactive.
    const Case cases[] = {
        {SwipeAxis::vertical, 0.1, false, S::deferredApplicationWindows},
        {SwipeAxis::vertical, std::nan(""), false, S::deferredApplicationWindows},
        {SwipeAxis::vertical, -0.1, false, S::interactive},
        {SwipeAxis::horizontal, 0.1, false, S::interactive},
        {SwipeAxis::vertical, 0.1, true, S::interactive},
    };
    for (const auto& c : cases) {
        SwipeArbiter a(0.25, false);
        EXPECT_EQ(a.begin(c.axis, c.progress, c.overlay), c.strategy);
    }
    SwipeArbiter can(0.25, true);
    EXPECT_EQ(can.begin(SwipeAxis::vertical, 0.1, false), S::interactive);

    SwipeArbiter a(0.25, false);
    a.begin(SwipeAxis::vertical, 0.1, false);
    // The distance to reach is 0.25. 0.2 falls short and 0.3 fires; 0.4 is refused because a swipe
    // fires once, and end() gives false for the same reason while still closing the swipe.
    EXPECT_FALSE(a.commitIfReady(0.2));
    EXPECT_TRUE(a.commitIfReady(0.3));
    EXPECT_FALSE(a.commitIfReady(0.4));
    EXPECT_FALSE(a.end(0.4, true));
    EXPECT_FALSE(a.isActive());

    // end() fires for a committed swipe of at least the distance, measured without its sign, so
    // -0.3 fires although the swipe began downward.
    const struct {
        double progress;
        bool committed;
        bool fires;
    } ends[] = {{0.3, true, true}, {0.3, false, false}, {0.2, true, false}, {-0.3, true, true}};
    for (const auto& e : ends) {
        SwipeArbiter b(0.25, false);
        b.begin(SwipeAxis::vertical, 0.1, false);
        EXPECT_EQ(b.end(e.progress, e.committed), e.fires) << e.progress << e.committed;
    }
}

TEST(SwipePlanTextTest, TargetsReadWithOneFractionalDigit) {
    EXPECT_EQ(SwipePoster::walkPlanText(1), "walk-to-1.0");
    // The second dash is the target's minus sign.
    EXPECT_EQ(SwipePoster::walkPlanText(-1), "walk-to--1.0");
    EXPECT_EQ(SwipePoster::walkPlanText(2), "walk-to-2.0");
    EXPECT_EQ(SwipePoster::walkPlanText(-16), "walk-to--16.0");
}

} // namespace
} // namespace velto
