#include "input/CGEventPoster.h"

#include "tests/support/CapturingLogSink.h"
#include "tests/support/RecordingInjector.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

constexpr uint64_t kMs = 1'000'000;

class CGEventPosterTest : public ::testing::Test {
protected:
    CGEventPosterTest() {
        injector->setCursorLocation(Vec2{100, 100});
        poster = std::make_unique<CGEventPoster>(injector);
    }

    std::shared_ptr<test::RecordingInjector> injector = std::make_shared<test::RecordingInjector>();
    std::unique_ptr<CGEventPoster> poster;

    MouseEvent lastMouse() const {
        const auto all = injector->mouseEvents();
        return all.empty() ? MouseEvent{} : all.back();
    }
    std::vector<std::optional<int64_t>> clickStates() const {
        std::vector<std::optional<int64_t>> out;
        for (const auto& e : injector->mouseEvents())
            out.push_back(e.clickState);
        return out;
    }
};

TEST_F(CGEventPosterTest, SubpointMovesAdvanceExactlyAndCarryWholePointsInTheDeltaFields) {
    for (int i = 0; i < 3; ++i)
        poster->move({0.4, 0});
    const auto events = injector->mouseEvents();
    ASSERT_EQ(events.size(), 3u);
    // The residual goes 0.4, -0.2, 0.2.
    EXPECT_EQ(events[0].delta, std::nullopt);
    EXPECT_EQ(events[1].delta, (MouseDelta{1, 0}));
    EXPECT_EQ(events[2].delta, std::nullopt);
    EXPECT_NEAR(events[0].location->x, 100.4, 1e-9);
    EXPECT_NEAR(events[2].location->x, 101.2, 1e-9);
    for (const auto& e : events) {
        EXPECT_EQ(e.type, MouseEventType::mouseMoved);
        EXPECT_EQ(e.button, MouseButton::left);
        EXPECT_EQ(e.clickState, std::nullopt);
        EXPECT_EQ(e.timestampNanoseconds, injector->uptimeNanoseconds());
    }

    poster->move(Vec2::zero());
    EXPECT_EQ(injector->mouseEvents().size(), 3u) << "a zero move posts nothing";
}

TEST_F(CGEventPosterTest, MovesClampToTheDisplayUnionWhileTheDeltaFieldsKeepTheWholeMove) {
    injector->setDisplays({{1, Rect::make(0, 0, 1920, 1080), true}, {2, Rect::make(1920, -200, 1280, 800)}});
    poster->gestureBegan();
    poster->move({5000, 5000});
    EXPECT_EQ(lastMouse().location, (Vec2{3199, 1079}));
    EXPECT_EQ(lastMouse().delta, (MouseDelta{5000, 5000}));
    poster->move({0, -5000});
    EXPECT_EQ(lastMouse().location, (Vec2{3199, -200}));

    // Deltas beyond the 32-bit fields saturate rather than wrap.
    poster->move({1e12, -1e12});
    EXPECT_EQ(lastMouse().delta,
              (MouseDelta{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));

    // Without any display the fallback screen is the clamp.
    injector->setDisplays({});
    poster->gestureBegan();
    poster->move({-1e6, 1e6});
    EXPECT_EQ(lastMouse().location, (Vec2{0, 1079}));
    poster->move({1e6, 0});
    EXPECT_EQ(lastMouse().location, (Vec2{1919, 1079}));
}

TEST_F(CGEventPosterTest, NonFiniteMovesAreRefusedAndLeaveThePositionUsable) {
    const double inf = std::numeric_limits<double>::infinity();
    poster->move({std::nan(""), 1});
    poster->move({inf, 0});
    poster->move({0, -inf});
    poster->warp(std::nan(""), 0.5);
    EXPECT_TRUE(injector->events().empty());
    poster->move({2, 3});
    EXPECT_EQ(lastMouse().location, (Vec2{102, 103}));
}

TEST_F(CGEventPosterTest, HeldButtonsChooseTheDragTypeLeftFirst) {
    struct Case {
        std::vector<MouseButton> held;
        MouseEventType type;
        MouseButton button;
    };
    const Case cases[] = {
        {{MouseButton::left, MouseButton::right}, MouseEventType::leftMouseDragged, MouseButton::left},
        {{MouseButton::right, MouseButton::middle}, MouseEventType::rightMouseDragged, MouseButton::right},
        {{MouseButton::middle}, MouseEventType::otherMouseDragged, MouseButton::middle},
    };
    for (const auto& c : cases) {
        for (const auto b : c.held)
            poster->apply(InputEvent::buttonDown(b));
        poster->move({3, 0});
        EXPECT_EQ(lastMouse().type, c.type);
        EXPECT_EQ(lastMouse().button, c.button);
        EXPECT_EQ(lastMouse().clickState, 1);
        for (const auto b : c.held)
            poster->apply(InputEvent::buttonUp(b));
        injector->advance(600 * kMs); // no run continues into the next case
    }
}

TEST_F(CGEventPosterTest, ClickRunsCountPressesCloseInTimeAndPlace) {
    test::ScopedLogCapture logs;
    const auto press = [&](InputEvent e) {
        poster->apply(e);
        poster->apply(InputEvent::buttonUp(MouseButton::left));
    };
    press(InputEvent::buttonDown(MouseButton::left)); // 1
    injector->advance(300 * kMs);
    poster->move({3, 0});
    press(InputEvent::buttonDown(MouseButton::left)); // 2: 300 ms and 3 points later
    injector->advance(600 * kMs);
    press(InputEvent::buttonDown(MouseButton::left)); // 1: too late
    injector->advance(100 * kMs);
    poster->move({6, 0});
    press(InputEvent::buttonDown(MouseButton::left)); // 1: too far
    injector->advance(100 * kMs);
    press(InputEvent::buttonHeldDown(MouseButton::left)); // a hold keeps the run's count

    std::vector<std::optional<int64_t>> downs, ups;
    for (const auto& e : injector->mouseEvents()) {
        if (isButtonDown(e.type)) downs.push_back(e.clickState);
        if (isButtonUp(e.type)) ups.push_back(e.clickState);
    }
    EXPECT_EQ(downs, (std::vector<std::optional<int64_t>>{1, 2, 1, 1, 1}));
    EXPECT_EQ(ups, downs) << "each up carries its run's count";
    EXPECT_EQ(logs->texts("poster"), (std::vector<std::string>{
                                         "press 0 count 1 click continues=false",
                                         "press 0 count 2 click continues=true",
                                         "press 0 count 1 click continues=false",
                                         "press 0 count 1 click continues=false",
                                         "press 0 count 1 hold continues=true",
                                     }));
}

TEST_F(CGEventPosterTest, ButtonsPostTheirOwnTypesEvenWhenTheHeldStateDisagrees) {
    poster->apply(InputEvent::buttonUp(MouseButton::right)); // not held: still posted
    poster->apply(InputEvent::buttonDown(MouseButton::middle));
    poster->apply(InputEvent::buttonDown(MouseButton::middle)); // already held: another down
    const auto events = injector->mouseEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, MouseEventType::rightMouseUp);
    EXPECT_EQ(events[0].button, MouseButton::right);
    EXPECT_EQ(events[0].clickState, 1);
    EXPECT_EQ(events[1].type, MouseEventType::otherMouseDown);
    EXPECT_EQ(events[2].type, MouseEventType::otherMouseDown);
    EXPECT_EQ(events[2].clickState, 2);
    EXPECT_EQ(events[2].location, (Vec2{100, 100}));
    EXPECT_EQ(events[2].delta, std::nullopt);
}

TEST_F(CGEventPosterTest, AddedModifiersRideOnTheNextEventsAndLiftedOnesAreLetGoAtOnce) {
    poster->apply(InputEvent::modifiersChanged(ModifierMask::shift() | ModifierMask::command()));
    EXPECT_TRUE(injector->events().empty());
    EXPECT_TRUE(poster->isHoldingAnything());
    poster->move({1, 1});
    EXPECT_EQ(lastMouse().flags.rawValue, 0x120000u);
    poster->apply(InputEvent::buttonDown(MouseButton::left));
    EXPECT_EQ(lastMouse().flags.rawValue, 0x120000u);

    // Lifting shift tells the desktop at once, keeping command and what another keyboard holds.
    injector->setCurrentFlags(EventFlags::shift() | EventFlags::command() | EventFlags::option());
    injector->clear();
    poster->apply(InputEvent::modifiersChanged(ModifierMask::command()));
    ASSERT_EQ(injector->events().size(), 1u);
    EXPECT_EQ(injector->flagsChangedEvents().at(0).flags, EventFlags::command() | EventFlags::option());
    injector->setCurrentFlags(EventFlags::command() | EventFlags::option());
    poster->apply(InputEvent::modifiersChanged(ModifierMask()));
    EXPECT_EQ(injector->flagsChangedEvents().back().flags, EventFlags::option());
    EXPECT_EQ(injector->events().size(), 2u);
}

TEST_F(CGEventPosterTest, ReleaseAllLetsGoOfButtonsThenModifiersWithTheSessionFlagsLessOurOwn) {
    injector->setCurrentFlags(EventFlags::command() | EventFlags::shift());
    poster->apply(InputEvent::modifiersChanged(ModifierMask::command()));
    poster->apply(InputEvent::buttonDown(MouseButton::middle));
    poster->apply(InputEvent::buttonDown(MouseButton::left));
    poster->apply(InputEvent::buttonDown(MouseButton::left)); // a double click still held
    injector->clear();

    poster->releaseAll();
    const auto events = injector->events();
    ASSERT_EQ(events.size(), 3u);
    const auto& left = std::get<MouseEvent>(events[0]);
    const auto& middle = std::get<MouseEvent>(events[1]);
    EXPECT_EQ(left.type, MouseEventType::leftMouseUp);
    EXPECT_EQ(left.clickState, 2);
    EXPECT_EQ(left.flags, EventFlags::shift());
    EXPECT_EQ(middle.type, MouseEventType::otherMouseUp);
    EXPECT_EQ(middle.flags, EventFlags::shift());
    EXPECT_EQ(std::get<FlagsChangedEvent>(events[2]).flags, EventFlags::shift());
    EXPECT_FALSE(poster->isHoldingAnything());

    injector->clear();
    poster->releaseAll();
    EXPECT_TRUE(injector->events().empty()) << "nothing held, nothing posted";
}

TEST_F(CGEventPosterTest, AimsLandOnTheMainDisplayWithSnappedEdges) {
    injector->setDisplays({{1, Rect::make(-1000, 0, 1000, 700)}, {2, Rect::make(0, 0, 800, 600), true}});
    struct Case {
        double x, y;
        Vec2 expected;
        Vec2 fractions; // of the main display, for a backend that aims on an absolute axis
    };
    const Case cases[] = {
        {0.005, 0.995, {0, 599}, {0, 1}},
        {0.995, 0.0, {799, 0}, {1, 0}},
        {1.5, -3, {799, 0}, {1, 0}},
        {0.01, 1.0, {0, 599}, {0, 1}},
    };
    for (const auto& c : cases) {
        poster->warp(c.x, c.y);
        EXPECT_EQ(lastMouse().location, c.expected) << c.x << "," << c.y;
        EXPECT_EQ(lastMouse().aim, c.fractions) << c.x << "," << c.y;
        EXPECT_EQ(poster->currentPosition(), c.expected);
    }
    poster->move({1, 1});
    EXPECT_EQ(lastMouse().aim, std::nullopt) << "a relative move is no aim";
    // Away from the edges the stabiliser holds small jitter still.
    injector->advance(900 * kMs);
    poster->aimIdleCheck(); // a stale aim starts the stabiliser afresh
    poster->warp(0.5, 0.5);
    EXPECT_EQ(lastMouse().location, (Vec2{399.5, 299.5}));
    EXPECT_EQ(lastMouse().aim, (Vec2{0.5, 0.5}));
    const Vec2 rest = *lastMouse().location;
    poster->warp(0.5 + 1.0 / 799, 0.5);
    EXPECT_LT(lastMouse().location->x - rest.x, 0.2);
}

TEST_F(CGEventPosterTest, AnAimIsFreshForExactly800Milliseconds) {
    poster->warp(0.5, 0.5);
    injector->advance(800 * kMs);
    poster->aimIdleCheck();
    const auto snapshot = poster->aimSnapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->ageNanoseconds, 800 * kMs);
    EXPECT_EQ(snapshot->point, poster->currentPosition());
    injector->advance(1);
    poster->aimIdleCheck();
    EXPECT_EQ(poster->aimSnapshot(), std::nullopt);
    EXPECT_EQ(poster->currentPosition(), snapshot->point) << "expiry leaves the pointer where it is";
}

TEST_F(CGEventPosterTest, GestureStartResynchronisesWithTheRealCursorAndDropsResidue) {
    poster->move({0.4, 0.4});
    injector->setCursorLocation(Vec2{500, 500});
    poster->gestureBegan();
    EXPECT_EQ(poster->currentPosition(), (Vec2{500, 500}));
    poster->move({0.4, 0});
    EXPECT_EQ(lastMouse().delta, std::nullopt) << "the earlier residue was dropped";

    injector->setCursorLocation(std::nullopt);
    poster->gestureBegan();
    EXPECT_NEAR(poster->currentPosition().x, 500.4, 1e-9) << "an unreadable cursor keeps the position";
    poster->move({0.4, 0});
    poster->gestureEnded();
    poster->move({0.4, 0});
    for (const auto& e : injector->mouseEvents())
        EXPECT_EQ(e.delta, std::nullopt);
}

} // namespace
} // namespace velto
