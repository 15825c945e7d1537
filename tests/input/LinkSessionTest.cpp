/*
 * Drives a LinkSession from the test thread and checks what it posts, answers, logs and remembers.
 * A test calls makeSession, feeds input through ingest and perform, and moves a fake clock by
 * hand, so time limits can be checked to the millisecond. Output lands in two recorders: posting
 * keeps the calls made to the pointer poster, while posting->injector keeps the scroll, dock
 * swipe, magnify and key events. Several tests clear both before the step they measure, because
 * the input that set the scene has posted too. The smoother tick and the watchdog run when a test
 * calls them.
 */
#include "input/CGEventPoster.h"
#include "tests/input/LinkSessionFixture.h"

namespace velto {
namespace {

using test::LinkSessionTest;
using Kind = test::RecordingPointerPosting::Call::Kind;

// Builds a new session per row and compares its answers, its log and its state with that row. A
// value of "true" or "01" leaves its switch off, just as an unset variable does.
TEST_F(LinkSessionTest, PointerSwitchesAreOnOnlyForExactlyOne) {
    struct Case {
        std::optional<std::string> raw, noUpsample, legacy;
        bool rawPointer, upsamples, legacyCurve;
        std::vector<std::string> lines;
    };
    const std::string rawLine = "pointer smoothing bypassed: injecting every frame raw";
    const std::string upsampleLine = "frame upsampling off: slow-wire frames inject on arrival";
    const std::string legacyLine = "acceleration: legacy sigmoid curve, by request";
    // The second row sets raw input alone, yet upsamples is false and both lines are expected: raw
    // input turns upsampling off as well. Lines are compared in order, which the last row pins
    // down with all three switches set.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false, true, false, {}},
        {"1", std::nullopt, std::nullopt, true, false, false, {rawLine, upsampleLine}},
        {std::nullopt, "1", std::nullopt, false, false, false, {upsampleLine}},
        {std::nullopt, std::nullopt, "1", false, true, true, {legacyLine}},
        {"true", "01", "", false, true, false, {}},
        {"1", "1", "1", true, false, true, {rawLine, upsampleLine, legacyLine}},
    };
    for (const auto& c : cases) {
        environment.set("VELTO_RAW_POINTER", c.raw);
        environment.set("VELTO_NO_UPSAMPLE", c.noUpsample);
        environment.set("VELTO_LEGACY_CURVE", c.legacy);
        // Cleared before makeSession, because the lines under test are written while the session
        // is built; clearing afterwards would remove them.
        logs->clear();
        makeSession();
        EXPECT_EQ(session->rawPointer(), c.rawPointer);
        EXPECT_EQ(session->upsamples(), c.upsamples);
        EXPECT_EQ(logs->texts("pointer"), c.lines);
        // Covers lines of other categories too, not just the "pointer" ones compared above.
        for (const auto& line : logs->lines())
            EXPECT_EQ(line.subsystem, "com.velto.mac");
        const auto state = session->state();
        EXPECT_EQ(state.processor.curve,
                  c.legacyCurve ? AccelerationCurve::trackpad() : AccelerationCurve::appleTrackpad());
        // Raw input is the switch that stops the smoother from deferring. Turning off upsampling
        // alone leaves it deferring, as the third row shows.
        EXPECT_EQ(state.smoother.defersToGlide, !c.rawPointer);
        EXPECT_EQ(state.processor.emitsPerSampleMoves, c.upsamples);
    }
    // Read at creation only.
    environment.set("VELTO_RAW_POINTER", std::nullopt);
    EXPECT_TRUE(session->rawPointer());
}

// A press looks up the user's setting for a hot key and posts the key code found there, down and
// then up. Button 1, for example, finds hot key 79, set here to key code 123 with control, and
// posts 123 with the control flag.
TEST_F(LinkSessionTest, FixedDeckKeysPostTheUsersSystemShortcuts) {
    makeSession();
    struct Case {
        uint32_t button;
        uint32_t hotKey;
        uint16_t keyCode;
    };
    const Case cases[] = {{1, 79, 123}, {2, 81, 124}, {3, 32, 126}, {4, 33, 125}};
    // Counts up so that each press has a new key; a repeated key would return the remembered
    // answer and post nothing.
    uint64_t key = 1;
    for (const auto& c : cases) {
        // The stored flags hold control and caps lock together, 0x50000; the posted event must
        // keep 0x40000 alone.
        hotKeys->set(c.hotKey, c.keyCode, 0x40000 | 0x10000);
        posting->injector->clear();
        EXPECT_TRUE(session->perform(DeckAction{c.button, {0, key++}}));
        const auto keys = posting->injector->keyEvents();
        // Stops the test here on a wrong count, since the checks below index both events.
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].keyCode, c.keyCode);
        EXPECT_EQ(keys[0].flags, EventFlags::control()) << "caps lock is never part of a shortcut";
        EXPECT_TRUE(keys[0].keyDown);
        EXPECT_FALSE(keys[1].keyDown);
    }
    // Switched off in the desktop's settings: the phone hears failure.
    hotKeys->set(79, 123, 0, /*enabled*/ false);
    // Removes the events of the last successful press, so that an empty list proves the disabled
    // shortcut posted nothing.
    posting->injector->clear();
    EXPECT_FALSE(session->perform(DeckAction{1, {0, key++}}));
    EXPECT_TRUE(posting->injector->events().empty());
}

TEST_F(LinkSessionTest, ButtonNumbersWithoutMeaningAnswerFalse) {
    makeSession();
    std::vector<uint16_t> stripCalls;
    uint64_t key = 1;
    // The first half of the key stays 7 and the second counts up, so no answer below is a
    // remembered one.
    const auto perform = [&](uint32_t button) { return session->perform(DeckAction{button, {7, key++}}); };
    // Button 10 belongs to the strip and fails here because no strip action is installed yet;
    // under a new key it succeeds further down.
    for (const uint32_t button : {0u, 5u, 9u, 15u, 19u, 23u, 29u, 65546u, 10u})
        EXPECT_FALSE(perform(button)) << button << " before any strip action";
    session->setStripAction([&](uint16_t control) {
        stripCalls.push_back(control);
        return control != 51;
    });
    // 65546 is 65536 + 10, so cutting it down to the closure's uint16_t would give 10. The session
    // has to check the range before narrowing, or the press would reach the strip as button 10.
    for (const uint32_t button : {0u,  5u,  6u,  7u,  8u,  9u,  15u, 16u, 17u,         18u,
                                  19u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 65536u + 10, 65546u})
        EXPECT_FALSE(perform(button)) << button;
    EXPECT_TRUE(stripCalls.empty());
    EXPECT_TRUE(perform(10));
    EXPECT_TRUE(perform(64));
    // Unlike the numbers above, 51 does reach the closure, which refuses it; perform passes that
    // answer on.
    EXPECT_FALSE(perform(51));
    EXPECT_EQ(stripCalls, (std::vector<uint16_t>{10, 64, 51}));
}

// The session stores the outcome with the key, so a message delivered twice gets the stored answer
// and the strip closure is left alone. Failures are stored just like successes.
TEST_F(LinkSessionTest, ARepeatedDeckKeyAnswersItsFirstOutcomeWithoutActingAgain) {
    makeSession();
    int calls = 0;
    bool answer = false;
    session->setStripAction([&](uint16_t) {
        ++calls;
        return answer;
    });
    const DeckAction failing{11, {1, 1}};
    EXPECT_FALSE(session->perform(failing));
    // The closure would succeed from here on, so another false can come only from the stored
    // outcome.
    answer = true;
    EXPECT_FALSE(session->perform(failing)) << "a failure is never repeated as success";
    EXPECT_EQ(calls, 1);

    const DeckAction succeeding{11, {1, 2}};
    EXPECT_TRUE(session->perform(succeeding));
    answer = false;
    EXPECT_TRUE(session->perform(succeeding));
    EXPECT_EQ(calls, 2);

    // Keys differing in one half are different keys.
    EXPECT_FALSE(session->perform(DeckAction{11, {2, 2}}));
    EXPECT_EQ(calls, 3);
}

// Fills the memory to its limit and then goes one key beyond. Key 1000 and keys 1 to 127 make 128
// keys and 128 calls.
TEST_F(LinkSessionTest, TheOldestRememberedDeckKeyIsForgottenAfter128Others) {
    makeSession();
    int calls = 0;
    session->setStripAction([&](uint16_t) { return ++calls, true; });
    session->perform(DeckAction{12, {0, 1000}});
    for (uint64_t k = 1; k <= 127; ++k)
        session->perform(DeckAction{12, {0, k}});
    EXPECT_EQ(session->state().performedDeckKeys.size(), 128u);
    // This repeat is answered from memory and does not renew the key: 1000 is still the next one
    // to be dropped, so order of arrival decides, not last use.
    session->perform(DeckAction{12, {0, 1000}});
    EXPECT_EQ(calls, 128) << "still remembered";
    session->perform(DeckAction{12, {0, 128}}); // the 129th key evicts the oldest
    EXPECT_EQ(session->state().performedDeckKeys.size(), 128u);
    // Key 128 was call 129; the forgotten key 1000 now runs as call 130.
    session->perform(DeckAction{12, {0, 1000}});
    EXPECT_EQ(calls, 130) << "performed again";
}

TEST_F(LinkSessionTest, HubClosuresGetTheirMessagesUnchangedOnceInstalled) {
    makeSession();
    // Before installation the messages are dropped, yet mark the link alive.
    advance(3 * LinkSessionTest::kSecond);
    session->perform(DockPressMessage{3, 9, DockPressMessage::Kind::flickLeft});
    EXPECT_EQ(session->silenceNanoseconds(), 0);

    std::vector<DockPressMessage> docks;
    std::vector<RailPressMessage> rails;
    std::vector<DeckRequestMessage> requests;
    std::vector<SliderSetMessage> sliders;
    session->setDockAction([&](const DockPressMessage& m) { docks.push_back(m); });
    session->setRailAction([&](const RailPressMessage& m) { rails.push_back(m); });
    session->setDeckRequestAction([&](const DeckRequestMessage& m) { requests.push_back(m); });
    // This closure replaces itself while it is running. The session must therefore not hold a
    // non-recursive lock across the call, and the running closure must stay alive after its place
    // has been taken.
    session->setSliderAction([&](const SliderSetMessage& m) {
        sliders.push_back(m);
        // A closure may install its own successor.
        session->setSliderAction([&](const SliderSetMessage& m) { sliders.push_back({m.kind, -m.value}); });
    });
    session->perform(DockPressMessage{3, 9, DockPressMessage::Kind::flickLeft});
    session->perform(RailPressMessage{2, 4});
    // Takes a bare number, which reaches the closure as DeckRequestMessage{3}.
    session->performDeckRequest(3);
    session->perform(SliderSetMessage{SliderSetMessage::Kind::brightness, 0.5f});
    // Handled by the successor, which flips the sign: 0.25 is recorded as -0.25, while the 0.5
    // before it kept its sign.
    session->perform(SliderSetMessage{SliderSetMessage::Kind::volume, 0.25f});
    EXPECT_EQ(docks, (std::vector<DockPressMessage>{{3, 9, DockPressMessage::Kind::flickLeft}}));
    EXPECT_EQ(rails, (std::vector<RailPressMessage>{{2, 4}}));
    EXPECT_EQ(requests, (std::vector<DeckRequestMessage>{{3}}));
    EXPECT_EQ(sliders, (std::vector<SliderSetMessage>{{SliderSetMessage::Kind::brightness, 0.5f},
                                                      {SliderSetMessage::Kind::volume, -0.25f}}));
}

// checkWatchdog returns the length of the silence in milliseconds when it expires, and nullopt
// otherwise. An expiry also releases held input and marks the spell as reported, so further checks
// stay quiet until noteInbound starts a new spell.
TEST_F(LinkSessionTest, TheWatchdogExpiresOncePerSilentSpellAndReleasesHeldInput) {
    makeSession();
    advance(2 * kSecond);
    const auto first = session->checkWatchdog();
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(*first, 2000.0);
    EXPECT_EQ(session->checkWatchdog(), std::nullopt);
    EXPECT_EQ(session->snapshot().releaseCount, 1);
    EXPECT_EQ(posting->postings().back().kind, Kind::releaseAll);

    session->noteInbound();
    // The limit is 1500 ms and is reached at exactly that value: 1499 does nothing, and one more
    // millisecond expires.
    advance(1499 * kMs);
    EXPECT_EQ(session->checkWatchdog(), std::nullopt);
    advance(1 * kMs);
    EXPECT_EQ(session->checkWatchdog(), 1500.0);
    EXPECT_EQ(session->snapshot().releaseCount, 2);
    // Expiry does not reset the silence, which is still measured from the last arrival.
    EXPECT_EQ(session->silenceNanoseconds(), 1500 * kMs);
}

TEST_F(LinkSessionTest, SilenceNeverComesOutNegative) {
    makeSession();
    advance(5 * kSecond);
    session->noteInbound();
    // Another caller read the clock before this arrival was noted.
    clock->set(clock->nanoseconds() - 3 * kMs);
    // The plain difference would be -3 ms here. Both views raise it to 0, and the watchdog must
    // not take it for a long silence.
    EXPECT_EQ(session->silenceNanoseconds(), 0);
    EXPECT_EQ(session->snapshot().silenceNanoseconds, 0);
    EXPECT_EQ(session->checkWatchdog(), std::nullopt);
}

// Asking is also claiming: a true answer starts the next second, and a false one leaves it alone.
// If the refusal at 999 ms restarted the interval, the question 1 ms later would be refused too.
TEST_F(LinkSessionTest, TimeSyncIsAskedForAtMostOnceASecond) {
    makeSession();
    EXPECT_TRUE(session->shouldSendTimeSync());
    advance(999 * kMs);
    EXPECT_FALSE(session->shouldSendTimeSync());
    advance(1 * kMs);
    EXPECT_TRUE(session->shouldSendTimeSync());
    EXPECT_FALSE(session->shouldSendTimeSync());
}

TEST_F(LinkSessionTest, StatisticsCarryLatencyOnlyOnceTheClockOffsetIsKnown) {
    makeSession();
    // Arrives before the offset is known. It counts as a frame seen, but the later sync does not
    // add it to the latency figures, whose count is still 0 below.
    session->ingest(frame(1, {{1'000'000, 1, 1}}), 1, 0);
    auto stats = session->snapshot();
    EXPECT_EQ(stats.framesSeen, 1);
    EXPECT_EQ(stats.latency, std::nullopt);
    EXPECT_EQ(stats.clockOffsetNanoseconds, std::nullopt);
    EXPECT_EQ(stats.clockUncertaintyNanoseconds, std::nullopt);
    EXPECT_EQ(stats.verdict, LinkDoctor::Verdict(LinkDoctor::GatheringEvidence{}));

    // The phone's clock reads 5 s behind ours, with a 2 ms round trip.
    const int64_t t0 = clock->nanoseconds();
    // Sent at t0, stamped t0 - 5 s + 1 ms by the phone on receipt and reply, and back at t0 + 2
    // ms. The differences for the two directions, -5 s + 1 ms and -5 s - 1 ms, average to -5 s;
    // half the round trip gives the 1 ms of uncertainty.
    session->ingestTimeSync({t0, t0 - 5 * kSecond + kMs, t0 - 5 * kSecond + kMs}, t0 + 2 * kMs);
    // A refused sample is dropped quietly.
    session->ingestTimeSync({t0, t0, t0}, t0 - kMs);
    stats = session->snapshot();
    EXPECT_EQ(stats.clockOffsetNanoseconds, -5 * kSecond);
    EXPECT_EQ(stats.clockUncertaintyNanoseconds, kMs);
    ASSERT_TRUE(stats.latency);
    EXPECT_EQ(stats.latency->count(), 0);

    struct Case {
        uint64_t sentAt; // the phone's clock
        // The delay expected in the list; nullopt means the frame adds none.
        std::optional<int64_t> recorded;
    };
    const int64_t now = clock->nanoseconds();
    // Taking away the offset adds 5 s to sentAt. The first row becomes now - 7 ms, a delay of 7
    // ms; the second becomes now + 3 ms, a negative delay that is raised to 0. INT64_MAX plus 5 s
    // no longer fits a signed 64-bit value.
    const Case cases[] = {
        {uint64_t(now - 5 * kSecond - 7 * kMs), 7 * kMs}, // sent 7 ms ago
        {uint64_t(now - 5 * kSecond + 3 * kMs), 0},       // from the future: no delay
        {uint64_t(INT64_MIN), std::nullopt},              // outside 64 bits: skipped
        {uint64_t(INT64_MAX), std::nullopt},
    };
    int64_t expectedCount = 0;
    for (const auto& c : cases) {
        // The second argument stays at 2 and the frame holds no samples, yet the first two rows
        // are both recorded.
        session->ingest(frame(1, {}), 2, c.sentAt);
        // Copied out, because the snapshot is a temporary that is gone after this statement.
        const auto latency = *session->snapshot().latency;
        if (c.recorded) ++expectedCount;
        ASSERT_EQ(latency.count(), expectedCount) << c.sentAt;
        if (c.recorded) {
            // Searched by value, since the list is in sorted order and not in order of arrival.
            EXPECT_NE(
                std::find(latency.sortedNanoseconds.begin(), latency.sortedNanoseconds.end(), *c.recorded),
                latency.sortedNanoseconds.end());
        }
    }
}

// With no button, modifier or gesture open, the poster still gets its releaseAll, but nothing
// reaches the injector.
TEST_F(LinkSessionTest, ReleasingEverythingWithNothingHeldOnlyCounts) {
    makeSession();
    session->releaseEverything();
    EXPECT_EQ(session->snapshot().releaseCount, 1);
    const auto calls = posting->postings();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::releaseAll);
    EXPECT_TRUE(posting->injector->events().empty());
}

TEST_F(LinkSessionTest, ReleasingEverythingEndsEveryGestureInProgress) {
    makeSession();
    session->ingest(frame(1, {{1'000'000, 0, 0}}, ButtonMask::left(), ModifierMask::shift(), {1, 0, 0}), 1,
                    0);
    session->ingest(ScrollFrame{2, {0, 40}, {0, 3000}});
    session->ingest(SwipeFrame{3, SwipeAxis::horizontal, 0.4f});
    session->ingest(PinchFrame{4, 0.3f});
    // Drops what the four inputs above posted, so the counts below cover the release alone.
    posting->clear();
    posting->injector->clear();

    session->releaseEverything();
    const auto calls = posting->postings();
    // The button and the modifier that were down come up one by one first, and the general
    // releaseAll follows last.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].event, InputEvent::buttonUp(MouseButton::left));
    EXPECT_EQ(calls[1].event, InputEvent::modifiersChanged({}));
    EXPECT_EQ(calls[2].kind, Kind::releaseAll);
    auto& injector = *posting->injector;
    ASSERT_EQ(injector.scrollEvents().size(), 1u);
    // The scroll closes as ended, whereas the swipe and the pinch are cancelled.
    EXPECT_EQ(injector.scrollEvents()[0].scrollPhase, GesturePhase::ended);
    ASSERT_EQ(injector.dockSwipeEvents().size(), 1u);
    EXPECT_EQ(injector.dockSwipeEvents()[0].phase, GesturePhase::cancelled);
    ASSERT_EQ(injector.magnifyEvents().size(), 1u);
    EXPECT_EQ(injector.magnifyEvents()[0].phase, GesturePhase::cancelled);

    // The scroll's momentum was stopped too: the tick posts nothing more.
    injector.clear();
    // The clock moves 8 ms before each tick, so that any momentum left over would have time to
    // show as a scroll event.
    advance(8 * kMs);
    session->smootherTick();
    advance(8 * kMs);
    session->smootherTick();
    EXPECT_TRUE(injector.scrollEvents().empty());
}

TEST_F(LinkSessionTest, TheSessionsEndAppliesNothingThePumpStillHandsOver) {
    makeSession();
    session->ingest(frame(1, {{1'000'000, 0, 0}}, ButtonMask::left(), {}, {1, 0, 0}), 1, 0);
    session->ingest(ScrollFrame{2, {0, 40}, {0, 3000}});
    session->end();
    auto& injector = *posting->injector;
    // The recorder was not cleared before end, so the first event comes from the scroll frame
    // itself and the second is its closing.
    ASSERT_EQ(injector.scrollEvents().size(), 2u);
    EXPECT_EQ(injector.scrollEvents()[1].scrollPhase, GesturePhase::ended);
    EXPECT_EQ(posting->postings().back().kind, Kind::releaseAll);
    posting->clear();
    injector.clear();

    // What the pump had received before it was cancelled: the same gestures going on, new ones beginning,
    // their boundaries, an aim; and the display tick that runs until it is cancelled too.
    advance(8 * kMs);
    // Carries on the press that end has already released. Scroll generation 2 is continued below
    // as well, while generations 6, 7 and 8 are new, so both old and new gestures are tried.
    session->ingest(frame(1, {{1'008'000, 4, 0}}, ButtonMask::left(), {}, {1, 0, 0}), 2, 0);
    session->ingest(frame(5, {{1'016'000, 4, 4}}, ButtonMask::right(), {}, {0, 1, 0}), 3, 0);
    session->ingest(ScrollFrame{2, {0, 60}, {0, 3000}});
    session->ingest(GestureBoundary{GestureEdge::began, GestureMode::scroll, 6});
    session->ingest(ScrollFrame{6, {0, -20}, {0, -3000}});
    session->ingest(SwipeFrame{7, SwipeAxis::horizontal, 0.4f});
    session->ingest(PinchFrame{8, 0.3f});
    session->ingest(PointerAbsolute{0.5f, 0.5f});
    session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::scroll, 6});
    session->smootherTick();
    EXPECT_TRUE(posting->postings().empty());
    EXPECT_TRUE(injector.events().empty());
}

TEST_F(LinkSessionTest, BeganBoundariesOfOtherModesOnlyTouchAndMarkAlive) {
    makeSession();
    for (const auto mode : {GestureMode::scroll, GestureMode::swipe, GestureMode::pinch}) {
        // Builds up 2 s of silence, so that the zero below must come from the boundary.
        advance(2 * kSecond);
        session->ingest(GestureBoundary{GestureEdge::began, mode, 5});
        EXPECT_EQ(session->silenceNanoseconds(), 0);
        EXPECT_TRUE(session->signalReadings().isTouchDown);
        // Neither the pointer mode nor generation 99 matches the boundary that set the touch, and
        // it is cleared all the same.
        session->ingest(GestureBoundary{GestureEdge::cancelled, GestureMode::pointer, 99});
        EXPECT_FALSE(session->signalReadings().isTouchDown);
    }
    EXPECT_TRUE(posting->postings().empty());
    EXPECT_TRUE(posting->injector->events().empty());
}

// Each poster gets one frame and then an ended boundary of the same generation, and its last event
// must say ended.
TEST_F(LinkSessionTest, GestureBoundariesFinishTheirPosters) {
    makeSession();
    session->ingest(ScrollFrame{2, {0, 40}, {0, 0}});
    session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::scroll, 2});
    session->ingest(SwipeFrame{3, SwipeAxis::vertical, -0.6f});
    session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::swipe, 3});
    session->ingest(PinchFrame{4, 0.3f});
    session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::pinch, 4});
    auto& injector = *posting->injector;
    EXPECT_EQ(injector.scrollEvents().back().scrollPhase, GesturePhase::ended);
    EXPECT_EQ(injector.dockSwipeEvents().back().phase, GesturePhase::ended);
    EXPECT_EQ(injector.magnifyEvents().back().phase, GesturePhase::ended);
    // Of the three boundaries just the swipe's is logged; its edge is printed as a number, 2 for
    // ended.
    EXPECT_EQ(logs->texts("pointer"), std::vector<std::string>{"swipe boundary generation=3 edge=2"});
}

TEST_F(LinkSessionTest, AbsoluteAimsWarpThePoster) {
    makeSession();
    advance(2 * kSecond);
    session->ingest(PointerAbsolute{0.25f, 0.75f});
    EXPECT_EQ(session->silenceNanoseconds(), 0);
    const auto calls = posting->postings();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::warp);
    EXPECT_EQ(calls[0].value, (Vec2{0.25, 0.75}));
    // A value planted in the poster must come back through the session, which passes the question
    // on.
    posting->setAimSnapshot(PointerPosting::AimSnapshot{{3, 4}, 5});
    EXPECT_EQ(session->aimSnapshot(), (PointerPosting::AimSnapshot{{3, 4}, 5}));
}

// The horizon is held between 0 and 0.25 s: 0.5 becomes 0.25 and -1 becomes 0. The log shows the
// clamped value, and five calls leave four lines because the second repeats the first.
TEST_F(LinkSessionTest, DropoutCoverClampsItsHorizonAndLogsOnlyChanges) {
    makeSession();
    session->setDropoutPrediction(true, 0.5);
    EXPECT_TRUE(session->state().smoother.predictsThroughDropouts);
    EXPECT_EQ(session->state().smoother.dropoutCoverHorizonSeconds(), 0.25);
    session->setDropoutPrediction(true, 0.5);
    session->setDropoutPrediction(true, 0.1);
    session->setDropoutPrediction(true, -1);
    EXPECT_EQ(session->state().smoother.dropoutCoverHorizonSeconds(), 0.0);
    session->setDropoutPrediction(false, 0);
    EXPECT_EQ(
        logs->texts("pointer"),
        (std::vector<std::string>{"dropout cover armed (up to 250ms)", "dropout cover armed (up to 100ms)",
                                  "dropout cover armed (up to 0ms)", "dropout cover off"}));
}

TEST_F(LinkSessionTest, CadenceAndDoctorVerdictsAreLoggedWhenTheyChange) {
    makeSession();
    // Here true selects 60 Hz and false 120 Hz, and a new session already expects 120. The first
    // and third calls therefore change nothing and log nothing, which leaves two lines from four
    // calls.
    session->setExpectedCadence(false);
    session->setExpectedCadence(true);
    session->setExpectedCadence(true);
    session->setExpectedCadence(false);
    // The verdict names the worst gap, so 300 and 200 after the 400 leave it unchanged and add no
    // line, while 500 does.
    for (const int64_t gap : {20, 20, 20, 400, 300, 200, 500})
        session->noteLinkSample(gap, 120);
    const auto lines = logs->texts("pointer");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "doctor now expects 60Hz as healthy");
    EXPECT_EQ(lines[1], "doctor now expects 120Hz as healthy");
    EXPECT_EQ(lines[2], "doctor: " + LinkDoctor::summary(LinkDoctor::Healthy{}));
    EXPECT_EQ(lines[3], "doctor: " + LinkDoctor::summary(LinkDoctor::RadioStalling{400}));
    EXPECT_EQ(lines[4], "doctor: " + LinkDoctor::summary(LinkDoctor::RadioStalling{500}))
        << "a stall with another worst gap is a change";
    EXPECT_EQ(session->snapshot().verdict, LinkDoctor::Verdict(LinkDoctor::RadioStalling{500}));
}

// The reading lists seven kinds in a fixed order, including those that have not arrived. At the
// end the pointer frames are 110 ms old and the heartbeat 60 ms, and the limit for being live lies
// between the two.
TEST_F(LinkSessionTest, SignalReadingsCountEachWatchedKind) {
    makeSession();
    session->noteSignal(MessageType::pointerFrame);
    session->noteSignal(MessageType::pointerFrame);
    advance(50 * kMs);
    session->noteSignal(MessageType::heartbeat);
    advance(60 * kMs);
    // Ingesting a frame sets lastPoint but is not a signal: the pointer count stays at 2 and the
    // kind is not made live again.
    session->ingest(frame(1, {{1'000'000, 2.5f, -1.5f}}), 1, 0);
    const auto reading = session->signalReadings();
    ASSERT_EQ(reading.readings.size(), 7u);
    EXPECT_EQ(reading.readings[0].type, MessageType::pointerFrame);
    EXPECT_EQ(reading.readings[0].count, 2);
    EXPECT_FALSE(reading.readings[0].isLive);
    EXPECT_EQ(reading.readings[5].type, MessageType::heartbeat);
    EXPECT_TRUE(reading.readings[5].isLive);
    EXPECT_EQ(reading.lastPoint, (Vec2{2.5, -1.5}));
}

TEST_F(LinkSessionTest, HoldingIsThePostersAnswer) {
    makeSession();
    EXPECT_FALSE(session->isHoldingAnything());
    // Changed after the session was built, so the session has to ask the poster anew instead of
    // keeping an earlier answer.
    posting->setHolding(true);
    EXPECT_TRUE(session->isHoldingAnything());
    EXPECT_TRUE(session->snapshot().isHoldingInput);
}

} // namespace
} // namespace velto
