/*
 * Drives the XTest injector against a private Xvfb server and looks at the result through a second
 * connection. A posted event goes from the injector to the server, which moves the pointer or
 * hands the event to window_, where the test collects it with its type, button number or keysym,
 * and modifier state. The fixture's tests share one server, but each gets a new window and
 * injector. Pointer and modifier state is read by the second client only after a round trip on the
 * injector's connection, since the server keeps no order between two connections.
 */
#include "platform/linux/input/X11InputInjector.h"

#include "platform/linux/input/InputBackendError.h"
#include "platform/linux/input/LinuxInputBackend.h"
#include "platform/linux/input/UinputInputInjector.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/X11TestWindow.h"
#include "tests/support/XvfbServer.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

// Xlib's macros (None, Bool, Status) break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on

namespace velto {
namespace {

// Both must match the screen size given to XvfbServer in SetUpTestSuite; the display bounds and
// the right edge are checked against them.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

MouseEvent mouse(MouseEventType type, std::optional<Vec2> location, EventFlags flags = {},
                 MouseButton button = MouseButton::left) {
    MouseEvent e;
    e.type = type;
    e.button = button;
    e.location = location;
    e.flags = flags;
    if (!isMotion(type)) e.clickState = 1;
    return e;
}

ScrollEvent pixelScroll(int32_t vertical, GesturePhase phase = GesturePhase::changed) {
    ScrollEvent e;
    e.wheel1 = vertical;
    e.pointDeltaAxis1 = vertical;
    e.continuous = true;
    e.scrollPhase = phase;
    return e;
}

class X11InputInjectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new test::XvfbServer("1280x800x24"); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // A skip or a failed assertion here keeps the test body from running, but TearDown still
        // runs, with pointers that may be null; reset() accepts that.
        if (!server_->isRunning()) GTEST_SKIP() << "no private X server: " << server_->failure();
        window_ = std::make_unique<test::X11TestWindow>(server_->displayName());
        ASSERT_TRUE(window_->isReady());
        // 30 pixels make one wheel click and 0.1 of magnification one zoom step; the counts
        // expected in the scroll and pinch tests follow from these.
        injector_ = std::make_unique<X11InputInjector>(hotKeys_, server_->displayName(),
                                                       X11InputInjector::Tuning{30, 0.1});
    }
    void TearDown() override {
        // The injector goes first, so that what it releases on its way out happens while the
        // window still exists.
        injector_.reset();
        window_.reset();
    }

    // What another client sees once the server has handled every request of the injector's connection: a
    // flush only sends them, and a busy server may answer the other client first.
    test::X11TestWindow::PointerState seenByAnotherClient() const {
        injector_->cursorLocation(); // a round trip on the injector's own connection
        return window_->pointerState();
    }
    Vec2 pointerSeenByAnotherClient() const { return seenByAnotherClient().at; }
    // The modifier keys the server reports held, from every keyboard.
    unsigned modifiersSeenByAnotherClient() const {
        return seenByAnotherClient().mask & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask | LockMask);
    }

    static test::XvfbServer* server_;
    std::shared_ptr<test::FakeHotKeyProvider> hotKeys_ = std::make_shared<test::FakeHotKeyProvider>();
    std::unique_ptr<test::X11TestWindow> window_;
    std::unique_ptr<X11InputInjector> injector_;
};

test::XvfbServer* X11InputInjectorTest::server_ = nullptr;

TEST_F(X11InputInjectorTest, DisplaysComeFromTheServer) {
    const auto displays = injector_->displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, Rect::make(0, 0, kWidth, kHeight));
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_EQ(injector_->mainDisplayBounds(), Rect::make(0, 0, kWidth, kHeight));
    EXPECT_TRUE(injector_->canPost());
}

TEST_F(X11InputInjectorTest, MovesPlaceTheRealPointer) {
    // The fraction is dropped, not rounded: 100.7 lands on 100.
    injector_->post(mouse(MouseEventType::mouseMoved, Vec2{100.7, 200.2}));
    EXPECT_EQ(injector_->cursorLocation(), (Vec2{100, 200}));
    EXPECT_EQ(pointerSeenByAnotherClient(), (Vec2{100, 200}));

    // Without a location the delta moves the pointer, cut to what XTest carries instead of wrapping.
    MouseEvent relative = mouse(MouseEventType::mouseMoved, std::nullopt);
    // XTest carries a relative move in 16 signed bits. 100000 wrapped into them would be -31072
    // and send the pointer to the left edge; cut to the range, it runs into the right edge at
    // 1279.
    relative.delta = MouseDelta{100000, 0};
    injector_->post(relative);
    EXPECT_EQ(injector_->cursorLocation(), (Vec2{kWidth - 1, 200}));
    relative.delta = MouseDelta{-5, 7};
    injector_->post(relative);
    EXPECT_EQ(injector_->cursorLocation(), (Vec2{kWidth - 6, 207}));

    // A location wins over the delta fields.
    MouseEvent both = mouse(MouseEventType::leftMouseDragged, Vec2{10, 20});
    both.delta = MouseDelta{500, 500};
    injector_->post(both);
    EXPECT_EQ(pointerSeenByAnotherClient(), (Vec2{10, 20}));
}

TEST_F(X11InputInjectorTest, ButtonsReachTheWindowUnderThePointer) {
    injector_->post(mouse(MouseEventType::mouseMoved, Vec2{300, 400}));
    injector_->post(mouse(MouseEventType::leftMouseDown, Vec2{300, 400}, EventFlags::shift()));
    injector_->post(mouse(MouseEventType::leftMouseUp, Vec2{300, 400}));
    // The helper leaves button at left here, so X button 3 has to come from the event type; for
    // the middle button below, the field is set as well.
    injector_->post(mouse(MouseEventType::rightMouseDown, Vec2{310, 410}));
    injector_->post(mouse(MouseEventType::rightMouseUp, Vec2{310, 410}));
    injector_->post(mouse(MouseEventType::otherMouseDown, Vec2{320, 420}, {}, MouseButton::middle));
    injector_->post(mouse(MouseEventType::otherMouseUp, Vec2{320, 420}, {}, MouseButton::middle));

    const auto seen = window_->collect(8); // six button events and shift around the left press
    std::vector<std::tuple<int, unsigned, int, int>> buttons;
    unsigned leftPressState = 0;
    for (const auto& s : seen) {
        if (s.type != ButtonPress && s.type != ButtonRelease) continue;
        buttons.emplace_back(s.type, s.detail, s.x, s.y);
        // X reports the state from just before the event, so ShiftMask shows here only if shift
        // went down ahead of the button.
        if (s.type == ButtonPress && s.detail == 1) leftPressState = s.state;
    }
    const std::vector<std::tuple<int, unsigned, int, int>> expected{
        {ButtonPress, 1, 300, 400},   {ButtonRelease, 1, 300, 400}, {ButtonPress, 3, 310, 410},
        {ButtonRelease, 3, 310, 410}, {ButtonPress, 2, 320, 420},   {ButtonRelease, 2, 320, 420}};
    EXPECT_EQ(buttons, expected);
    EXPECT_TRUE(leftPressState & ShiftMask) << "the click carries shift";
}

TEST_F(X11InputInjectorTest, ScrollingBecomesWheelClicksThatKeepTheirRemainder) {
    injector_->post(mouse(MouseEventType::mouseMoved, Vec2{50, 50}));
    injector_->post(pixelScroll(90, GesturePhase::began));  // 30 pixels a click: three up
    injector_->post(pixelScroll(-20));                      // 2/3 of a click down: nothing yet
    injector_->post(pixelScroll(-20));                      // 4/3: one down, 1/3 kept
    // Added to the 10 pixels still owed from the line above, these 20 would make 30 and one more
    // click down.
    injector_->post(pixelScroll(-20, GesturePhase::began)); // a new gesture drops the remainder
    ScrollEvent lines;
    lines.units = ScrollUnit::line;
    // Line units aren't divided by 30: two lines down give button 5 twice, and one on the second
    // wheel gives button 6.
    lines.wheelCount = 2;
    lines.wheel1 = -2;
    lines.wheel2 = 1;
    injector_->post(lines);

    std::vector<unsigned> presses;
    for (const auto& s : window_->collect(14))
        if (s.type == ButtonPress) presses.push_back(s.detail);
    EXPECT_EQ(presses, (std::vector<unsigned>{4, 4, 4, 5, 5, 5, 6}));
    EXPECT_TRUE(window_->drain().empty());
}

TEST_F(X11InputInjectorTest, KeysCarryTheirModifiersAndLetThemGoAfterwards) {
    struct Case {
        uint16_t macKey;
        EventFlags flags;
        KeySym modifierKey;
        KeySym key;
        unsigned state;
    };
    // Command becomes Control, control becomes Super and option becomes Alt. In the last case caps
    // lock and function must add nothing: one modifier key goes down and the state is ShiftMask
    // alone.
    const Case cases[] = {
        {0x00, EventFlags::command(), XK_Control_L, XK_a, ControlMask},
        {0x7B, EventFlags::control(), XK_Super_L, XK_Left, Mod4Mask},
        {0x30, EventFlags::option(), XK_Alt_L, XK_Tab, Mod1Mask},
        {0x12, EventFlags::shift() | EventFlags::capsLock() | EventFlags::function(), XK_Shift_L, XK_1,
         ShiftMask},
    };
    for (const auto& c : cases) {
        SystemShortcut::press(c.macKey, c.flags, *injector_);
        const auto seen = window_->collect(4);
        ASSERT_EQ(seen.size(), 4u) << c.macKey;
        EXPECT_EQ(seen[0].type, KeyPress);
        EXPECT_EQ(seen[0].detail, c.modifierKey);
        EXPECT_EQ(seen[1].type, KeyPress);
        // For keys, detail is a keysym without the modifiers applied, so shift with 1 is reported
        // as XK_1, not as XK_exclam.
        EXPECT_EQ(seen[1].detail, c.key);
        EXPECT_EQ(seen[1].state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask | LockMask), c.state);
        EXPECT_EQ(seen[2].type, KeyRelease);
        EXPECT_EQ(seen[2].detail, c.key);
        EXPECT_EQ(seen[3].type, KeyRelease);
        EXPECT_EQ(seen[3].detail, c.modifierKey);
        EXPECT_TRUE(injector_->currentFlags().isEmpty());
    }
}

TEST_F(X11InputInjectorTest, PointerModifiersAreHeldBetweenEventsUntilTheFlagsLetGo) {
    // Held from one pointer event to the next, as a modified drag needs.
    injector_->post(
        mouse(MouseEventType::mouseMoved, Vec2{40, 40}, EventFlags::option() | EventFlags::command()));
    EXPECT_EQ(modifiersSeenByAnotherClient(), unsigned(Mod1Mask | ControlMask));
    EXPECT_EQ(injector_->currentFlags(), EventFlags::option() | EventFlags::command());

    // A keystroke in between goes back to the pointer's modifiers afterwards.
    SystemShortcut::press(0x01, EventFlags::shift(), *injector_);
    EXPECT_EQ(modifiersSeenByAnotherClient(), unsigned(Mod1Mask | ControlMask));

    // Flags-changed only lets go: shift is not pressed on behalf of another keyboard.
    injector_->post(FlagsChangedEvent{EventFlags::shift() | EventFlags::option(), 0});
    // Option is named and stays down, command isn't named and its Control goes up, and shift was
    // not down and stays up.
    EXPECT_EQ(modifiersSeenByAnotherClient(), unsigned(Mod1Mask));
    injector_->post(FlagsChangedEvent{{}, 0});
    EXPECT_EQ(modifiersSeenByAnotherClient(), 0u);

    // A pointer event without them lets go as well.
    injector_->post(mouse(MouseEventType::leftMouseDown, Vec2{40, 40}, EventFlags::shift()));
    EXPECT_EQ(modifiersSeenByAnotherClient(), unsigned(ShiftMask));
    injector_->post(mouse(MouseEventType::leftMouseUp, Vec2{40, 40}));
    EXPECT_EQ(modifiersSeenByAnotherClient(), 0u);
}

TEST_F(X11InputInjectorTest, PinchBecomesControlWheelSteps) {
    injector_->post(mouse(MouseEventType::mouseMoved, Vec2{60, 60}));
    injector_->post(MagnifyEvent{0.05, GesturePhase::began, 0});   // half a step: nothing
    // 0.05 + 0.17 = 0.22, which is two steps of 0.1 with 0.02 left over.
    injector_->post(MagnifyEvent{0.17, GesturePhase::changed, 0}); // 2.2 steps in: two
    injector_->post(MagnifyEvent{0.0, GesturePhase::ended, 0});
    injector_->post(MagnifyEvent{-0.35, GesturePhase::began, 0}); // three out
    // Counted in, this would bring the total to -0.43 and make a fourth step; a cancelled event
    // adds none.
    injector_->post(MagnifyEvent{-0.08, GesturePhase::cancelled, 0});

    std::vector<std::pair<unsigned, bool>> presses;
    // Five clicks make ten events; the other four are Control going down and up around the steps
    // of each gesture.
    for (const auto& s : window_->collect(14))
        if (s.type == ButtonPress) presses.emplace_back(s.detail, (s.state & ControlMask) != 0);
    const std::vector<std::pair<unsigned, bool>> expected{
        {4, true}, {4, true}, {5, true}, {5, true}, {5, true}};
    EXPECT_EQ(presses, expected);
    EXPECT_TRUE(injector_->currentFlags().isEmpty());
}

TEST_F(X11InputInjectorTest, CommittedSwipeTypesTheDesktopShortcut) {
    // Set after the injector was built, so the shortcut has to be looked up later, when a swipe
    // asks for it.
    hotKeys_->set(81, 0x79, 0x40000); // one Space right: Super+Page_Down
    injector_->post(DockSwipeEvent{SwipeAxis::horizontal, 0.4, GesturePhase::began, 0});
    injector_->post(DockSwipeEvent{SwipeAxis::horizontal, 0.8, GesturePhase::changed, 0});
    injector_->post(DockSwipeEvent{SwipeAxis::horizontal, 1.0, GesturePhase::ended, 0});
    // Cancelled, or a direction without a shortcut: nothing.
    injector_->post(DockSwipeEvent{SwipeAxis::horizontal, 1.0, GesturePhase::cancelled, 0});
    injector_->post(DockSwipeEvent{SwipeAxis::horizontal, -1.0, GesturePhase::ended, 0});

    const auto seen = window_->collect(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].detail, XK_Super_L);
    EXPECT_EQ(seen[1].detail, XK_Next);
    EXPECT_TRUE(seen[1].state & Mod4Mask);
    EXPECT_EQ(seen[3].type, KeyRelease);
    EXPECT_EQ(seen[3].detail, XK_Super_L);
    // Shows that the cancelled swipe and the one to the left typed nothing; their keys would
    // follow the four events above.
    EXPECT_TRUE(window_->drain().empty());
}

TEST_F(X11InputInjectorTest, ClosingLetsGoOfHeldButtonsAndModifiers) {
    injector_->post(mouse(MouseEventType::leftMouseDown, Vec2{70, 70}, EventFlags::command()));
    // Collecting both events here takes them out of the queue, so that what is collected after the
    // reset is what the closing itself sends.
    ASSERT_EQ(window_->collect(2).size(), 2u); // Control_L, then the press
    // The destructor lets go in reverse order: the button first, while Control is still down, and
    // then the key.
    injector_.reset();
    std::vector<std::pair<int, unsigned>> released;
    for (const auto& s : window_->collect(2))
        released.emplace_back(s.type, s.detail);
    const std::vector<std::pair<int, unsigned>> expected{{ButtonRelease, 1}, {KeyRelease, XK_Control_L}};
    EXPECT_EQ(released, expected);
}

TEST_F(X11InputInjectorTest, ConcurrentCallersShareOneConnectionThreaded) {
    // The receive path posts while the display tick posts and the main thread reads.
    auto poster = [this](double x) {
        for (int i = 0; i < 200; ++i)
            injector_->post(mouse(MouseEventType::mouseMoved, Vec2{x, double(i)}));
    };
    std::thread first(poster, 10.0), second(poster, 20.0);
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(injector_->cursorLocation());
        EXPECT_EQ(injector_->displays().size(), 1u);
        EXPECT_TRUE(injector_->currentFlags().isEmpty());
    }
    // Both threads must be done before the last read, and before TearDown takes the injector away
    // from them.
    first.join();
    second.join();
    const auto at = injector_->cursorLocation();
    ASSERT_TRUE(at);
    // Whichever thread ends last leaves y at 199; x may be 10 or 20 and isn't checked.
    EXPECT_EQ(at->y, 199);
}

TEST_F(X11InputInjectorTest, AnX11SessionPostsThroughXTestAndNamesAnUnreachableServer) {
    // Has to be in place before make(), which writes the log lines read at the end.
    test::ScopedLogCapture capture;
    LinuxInputBackend::Environment environment;
    environment.x11Display = server_->displayName();
    // With no uinput device to fall back on, the X server alone decides between the two outcomes
    // below.
    environment.uinputPath = "/nonexistent/uinput";
    auto chosen = LinuxInputBackend::make(hotKeys_, environment);
    EXPECT_EQ(chosen->backendName(), "xtest");
    EXPECT_TRUE(chosen->canPost());
    chosen.reset();

    environment.x11Display = ":65000";
    chosen = LinuxInputBackend::make(hotKeys_, environment);
    // make() still returns a backend when nothing can be opened: one that can't post and says why,
    // so the caller gets neither null nor an exception.
    EXPECT_EQ(chosen->backendName(), "none");
    EXPECT_FALSE(chosen->canPost());
    EXPECT_EQ(chosen->accessProblem(),
              "Velto has no access to the X server :65000. /nonexistent/uinput is not "
              "writable: install Velto’s udev rule (make install-udev-rule) and "
              "log in again.");

    const auto lines = capture->texts("poster");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "input backend: xtest on " + server_->displayName());
    EXPECT_EQ(lines[1], "input backend: none · xtest passed over: displayUnavailable(\":65000\") · uinput "
                        "passed over: /nonexistent/uinput is not writable: install Velto’s udev rule (make "
                        "install-udev-rule) and log in again.");
}

// Stands outside the fixture because it needs no server, so it also runs where Xvfb is missing.
TEST(X11InputInjectorOpenTest, MissingDisplayIsATypedError) {
    try {
        X11InputInjector injector(nullptr, ":65001");
        FAIL() << "opened a display that does not exist";
    } catch (const InputBackendError& e) {
        EXPECT_EQ(e.description(), "displayUnavailable(\":65001\")");
    }
}

} // namespace
} // namespace velto
