#include "input/CGEventPoster.h"
#include "tests/input/LinkSessionFixture.h"

#include <regex>

namespace velto {
namespace {

using Call = test::RecordingPointerPosting::Call;
using Kind = Call::Kind;

class LinkSessionFrameTest : public test::LinkSessionTest {
protected:
    // Samples 1 ms apart along x, continuing the gesture's elapsed time and position.
    std::vector<PointerSample> samples(int count, float step = 1) {
        std::vector<PointerSample> out;
        for (int i = 0; i < count; ++i) {
            elapsed_ += 1'000'000;
            x_ += step;
            out.push_back({elapsed_, x_, 0});
        }
        return out;
    }
    void send(std::vector<PointerSample> s, ButtonMask buttons = {}, ModifierMask modifiers = {},
              PressCounters counters = {}) {
        session->ingest(frame(1, std::move(s), buttons, modifiers, counters), ++sequence_, 0);
    }

    static std::vector<Kind> kinds(const std::vector<Call>& calls) {
        std::vector<Kind> out;
        for (const auto& c : calls)
            out.push_back(c.kind);
        return out;
    }
    static double movedX(const std::vector<Call>& calls) {
        double x = 0;
        for (const auto& c : calls)
            if (c.kind == Kind::move) x += c.value.x;
        return x;
    }

    uint64_t elapsed_ = 0;
    float x_ = 0;
    uint32_t sequence_ = 0;
};

TEST_F(LinkSessionFrameTest, AnEmptyFrameCountsAsAMotionlessArrival) {
    makeSession();
    session->ingest(frame(1, {}), 1, 0); // the first frame also drains the first quality report
    advance(100 * kMs);
    session->ingest(frame(1, {}), 2, 0);
    const auto state = session->state();
    EXPECT_EQ(state.framesSeen, 2);
    EXPECT_EQ(state.quality.emptyFrames, 1);
    EXPECT_EQ(state.signals.lastPoint, std::nullopt);
    EXPECT_EQ(state.smoother.lastArrivalSeconds(), seconds());
    EXPECT_EQ(state.smoother.predictor().lastObservedSeconds(), seconds());
    EXPECT_TRUE(posting->postings().empty());
}

TEST_F(LinkSessionFrameTest, AFrameOfOnlyGestureEdgesIsMotionless) {
    makeSession();
    // A late sample starts the gesture but moves nothing.
    session->ingest(frame(1, {{0, 5, 5}}), 1, 0);
    EXPECT_EQ(kinds(posting->postings()), std::vector<Kind>{Kind::gestureBegan});
    EXPECT_EQ(session->state().smoother.lastArrivalSeconds(), seconds());
}

TEST_F(LinkSessionFrameTest, WithUpsamplingQueuedMotionThenModifiersThenMotionThenButtons) {
    makeSession();
    ASSERT_TRUE(session->upsamples());
    send(samples(2));
    advance(20 * kMs);
    send(samples(2)); // slow and sparse: its second delta waits in the upsampler
    ASSERT_TRUE(session->state().upsampler.isHoldingMotion());
    posting->clear();
    advance(2 * kMs);
    send(samples(1), ButtonMask::left(), ModifierMask::shift(), {1, 0, 0});

    const auto calls = posting->postings();
    ASSERT_EQ(kinds(calls), (std::vector<Kind>{Kind::move, Kind::apply, Kind::move, Kind::apply}));
    EXPECT_EQ(calls[1].event, InputEvent::modifiersChanged(ModifierMask::shift()));
    EXPECT_EQ(calls[3].event, InputEvent::buttonDown(MouseButton::left));
    EXPECT_FALSE(session->state().upsampler.isHoldingMotion());
}

TEST_F(LinkSessionFrameTest, WithoutUpsamplingModifiersComeBeforeMotionAndButtonsAfter) {
    environment.set("VELTO_NO_UPSAMPLE", "1");
    makeSession();
    send(samples(2));
    advance(8 * kMs);
    posting->clear();
    send(samples(3), ButtonMask::left() | ButtonMask::right(), ModifierMask::command(), {1, 1, 0});
    const auto calls = posting->postings();
    ASSERT_EQ(kinds(calls), (std::vector<Kind>{Kind::apply, Kind::move, Kind::apply, Kind::apply}));
    EXPECT_EQ(calls[0].event, InputEvent::modifiersChanged(ModifierMask::command()));
    EXPECT_EQ(calls[2].event, InputEvent::buttonDown(MouseButton::left));
    EXPECT_EQ(calls[3].event, InputEvent::buttonDown(MouseButton::right));
}

TEST_F(LinkSessionFrameTest, AStallIsDeferredAndGlidesOutOnTheTick) {
    environment.set("VELTO_NO_UPSAMPLE", "1");
    makeSession();
    send(samples(2));
    advance(40 * kMs);
    posting->clear();
    send(samples(2, 5));
    EXPECT_TRUE(posting->postings().empty());
    EXPECT_EQ(logs->texts("pointer").back(), "stall 40ms");
    const double owed = session->state().smoother.debt().x;
    ASSERT_GT(owed, 0);

    double glided = 0;
    for (int i = 0; i < 20; ++i) {
        advance(8 * kMs);
        session->smootherTick();
    }
    const auto calls = posting->calls();
    EXPECT_EQ(calls.front().kind, Kind::aimIdleCheck) << "every tick first expires a stale aim";
    glided = movedX(calls);
    EXPECT_NEAR(glided, owed, 1e-9);
}

TEST_F(LinkSessionFrameTest, RawPointerInjectsEveryFrameAtOnceBeforeItsButtons) {
    environment.set("VELTO_RAW_POINTER", "1");
    makeSession();
    send(samples(2));
    advance(100 * kMs); // a stall that would otherwise be deferred
    posting->clear();
    send(samples(3), ButtonMask::left(), {}, {1, 0, 0});
    const auto calls = posting->postings();
    ASSERT_EQ(kinds(calls), (std::vector<Kind>{Kind::move, Kind::apply}));
    EXPECT_EQ(calls[1].event, InputEvent::buttonDown(MouseButton::left));
    for (const auto& line : logs->texts("pointer"))
        EXPECT_EQ(line.find("stall"), std::string::npos);
}

TEST_F(LinkSessionFrameTest, EndingAPointerGesturePostsAllPendingMotionFirstAndCancellingDropsIt) {
    double totals[2] = {0, 0};
    for (const bool cancel : {false, true}) {
        makeSession();
        elapsed_ = 0;
        x_ = 0;
        send(samples(2));
        advance(20 * kMs);
        send(samples(2)); // half of it waits in the upsampler
        advance(1 * kMs);
        const auto before = posting->postings().size();
        session->ingest(
            GestureBoundary{cancel ? GestureEdge::cancelled : GestureEdge::ended, GestureMode::pointer, 1});
        const auto calls = posting->postings();
        ASSERT_GT(calls.size(), before);
        EXPECT_EQ(calls.back().kind, Kind::gestureEnded);
        if (cancel) {
            EXPECT_EQ(calls.size(), before + 1) << "only the end";
        } else {
            EXPECT_EQ(calls[calls.size() - 2].kind, Kind::move) << "the queued motion, then the end";
        }
        totals[cancel] = movedX(calls);
        EXPECT_FALSE(session->state().upsampler.isHoldingMotion());
        posting->clear();
    }
    EXPECT_GT(totals[0], totals[1]);
}

TEST_F(LinkSessionFrameTest, ABeganPointerBoundaryResynchronisesThePoster) {
    makeSession();
    advance(2 * kSecond);
    session->ingest(GestureBoundary{GestureEdge::began, GestureMode::pointer, 4});
    EXPECT_EQ(kinds(posting->postings()), std::vector<Kind>{Kind::gestureBegan});
    EXPECT_TRUE(session->signalReadings().isTouchDown);
    EXPECT_EQ(session->silenceNanoseconds(), 0);
}

TEST_F(LinkSessionFrameTest, ATickPassesTheHeldStateToTheSmoother) {
    makeSession();
    posting->setHolding(true);
    session->smootherTick();
    EXPECT_TRUE(session->state().smoother.isDragging);
    posting->setHolding(false);
    session->smootherTick();
    EXPECT_FALSE(session->state().smoother.isDragging);
    EXPECT_EQ(kinds(posting->calls()), (std::vector<Kind>{Kind::aimIdleCheck, Kind::aimIdleCheck}));
}

TEST_F(LinkSessionFrameTest, TheTickAdvancesScrollMomentumAndQueuedPinches) {
    makeSession();
    session->ingest(ScrollFrame{1, {0, 30}, {0, 2000}});
    session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::scroll, 1});
    session->ingest(PinchFrame{2, 0.2f});
    advance(50 * kMs);
    session->ingest(PinchFrame{2, 0.4f}); // half queued
    auto& injector = *posting->injector;
    const auto magnifies = injector.magnifyEvents().size();
    for (int i = 0; i < 3; ++i) {
        advance(8 * kMs);
        session->smootherTick();
    }
    EXPECT_EQ(injector.magnifyEvents().size(), magnifies + 1);
    const auto scrolls = injector.scrollEvents();
    ASSERT_GE(scrolls.size(), 3u);
    EXPECT_EQ(scrolls[2].momentumPhase, MomentumPhase::began);
}

TEST_F(LinkSessionFrameTest, QualityIsReportedAboutOnceASecond) {
    makeSession();
    send(samples(2)); // the first frame asks for the first report
    for (int i = 0; i < 130; ++i) {
        advance(8 * kMs);
        send(samples(2));
    }
    std::vector<std::string> reports;
    for (const auto& line : logs->texts("pointer"))
        if (line.rfind("motion frames ", 0) == 0) reports.push_back(line);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("motion frames 2 \u00b7 ", 0), 0u) << reports[0];
    EXPECT_EQ(reports[1].rfind("motion frames 250 \u00b7 ", 0), 0u) << reports[1];
}

TEST_F(LinkSessionFrameTest, ACoveredDropoutIsLogged) {
    environment.set("VELTO_NO_UPSAMPLE", "1");
    makeSession();
    session->setDropoutPrediction(true, 0.25);
    for (int i = 0; i < 40; ++i) {
        send(samples(1, 15));
        advance(4 * kMs);
        session->smootherTick();
        advance(4 * kMs);
        session->smootherTick();
    }
    for (int i = 0; i < 15; ++i) { // 120 ms without frames
        advance(8 * kMs);
        session->smootherTick();
    }
    send(samples(1, 15));
    advance(8 * kMs);
    session->smootherTick();
    const std::regex covered("covered a [0-9]+ms dropout with [0-9]+pt of predicted motion");
    int matches = 0;
    for (const auto& line : logs->texts("pointer"))
        matches += std::regex_match(line, covered);
    EXPECT_EQ(matches, 1);
}

TEST_F(LinkSessionFrameTest, OutsizedSamplesNeverReachThePosterAsNonFiniteMotion) {
    auto poster = std::make_shared<CGEventPoster>(posting->injector);
    for (const char* upsample : {"0", "1"}) {
        environment.set("VELTO_NO_UPSAMPLE", std::string(upsample));
        makeSession(poster);
        session->ingest(frame(7, {{1'000'000, 0, 0}}), 1, 0);
        for (int i = 2; i < 6; ++i) {
            advance(8 * kMs);
            const float big = (i % 2 ? 1 : -1) * 3.0e38f;
            session->ingest(frame(7, {{uint64_t(i) * 1'000, big, -big}}), uint32_t(i), 0);
            session->smootherTick();
        }
        session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::pointer, 7});
    }
    const Rect screen = Rect::make(0, 0, 1920, 1080);
    for (const auto& e : posting->injector->mouseEvents()) {
        ASSERT_TRUE(e.location);
        EXPECT_TRUE(std::isfinite(e.location->x) && std::isfinite(e.location->y));
        EXPECT_TRUE(screen.contains(*e.location));
    }
}

TEST_F(LinkSessionFrameTest, FramesMoveTheRealPosterAndClickAtItsPosition) {
    posting->injector->setCursorLocation(Vec2{500, 500});
    auto poster = std::make_shared<CGEventPoster>(posting->injector);
    environment.set("VELTO_NO_UPSAMPLE", "1");
    makeSession(poster);
    session->ingest(GestureBoundary{GestureEdge::began, GestureMode::pointer, 1});
    for (int i = 0; i < 10; ++i) {
        advance(8 * kMs);
        send(samples(2, 2));
    }
    send({}, ButtonMask::left(), {}, {1, 0, 0});
    send({}, {}, {}, {1, 0, 0});
    const auto events = posting->injector->mouseEvents();
    ASSERT_GE(events.size(), 3u);
    const auto& up = events.back();
    const auto& down = events[events.size() - 2];
    EXPECT_EQ(down.type, MouseEventType::leftMouseDown);
    EXPECT_EQ(up.type, MouseEventType::leftMouseUp);
    EXPECT_GT(down.location->x, 500);
    EXPECT_EQ(down.location, poster->currentPosition());
    EXPECT_EQ(events.front().type, MouseEventType::mouseMoved);
}

} // namespace
} // namespace velto
