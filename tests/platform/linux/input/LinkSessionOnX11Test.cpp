// A phone's touch stream through a real link session and the XTest backend: frames move the X pointer,
// and click, drag and scroll reach a window under it.

#include "VeltoCore/base/TimestampSource.h"
#include "input/CGEventPoster.h"
#include "input/LinkSession.h"
#include "platform/linux/input/X11InputInjector.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/X11TestWindow.h"
#include "tests/support/XvfbServer.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

// Xlib's macros (None, Bool, Status) break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace velto {
namespace {

// Nanoseconds in a millisecond, the unit of the manual clock and the sample times.
constexpr int64_t kMs = 1'000'000;

class LinkSessionOnX11Test : public ::testing::Test {
protected:
    // One X server serves the whole suite, so the pointer position and held keys can outlive a
    // single test; SetUp and TearDown have to put them back.
    static void SetUpTestSuite() { server_ = new test::XvfbServer("1280x800x24"); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!server_->isRunning()) GTEST_SKIP() << "no private X server: " << server_->failure();
        for (const char* name : {"VELTO_RAW_POINTER", "VELTO_NO_UPSAMPLE", "VELTO_LEGACY_CURVE"})
            ::unsetenv(name);
        window_ = std::make_unique<test::X11TestWindow>(
            server_->displayName(), test::X11TestWindow::Options{.keys = false, .drags = true});
        ASSERT_TRUE(window_->isReady());
        injector_ = std::make_shared<X11InputInjector>(hotKeys_, server_->displayName(),
                                                       X11InputInjector::Tuning{40, 0.1});
        // The tests expect the first gesture to start at exactly 200,300, while the shared server
        // keeps the pointer wherever the previous test left it.
        injector_->post(MouseEvent{MouseEventType::mouseMoved, MouseButton::left, Vec2{200, 300}});
        poster_ = std::make_shared<CGEventPoster>(injector_);
        LinkSession::Desktop desktop;
        desktop.shortcuts = SystemShortcut(hotKeys_);
        // The shared_ptr is built on an empty owner, so it points at the clock inside vt_ without
        // owning it. The clock must outlive the session, which holds because TearDown resets
        // session_ while vt_ is still a live member.
        desktop.walks = {vt_.io.get_executor(),
                         std::shared_ptr<SleepClock>(std::shared_ptr<void>{}, &vt_.clock)};
        session_ = std::make_unique<LinkSession>(poster_, clock_, nullptr, desktop);
    }
    void TearDown() override {
        // Keys and buttons are let go while the injector still exists to send the releases. The
        // null check covers a SetUp that skipped or failed before building the session, since
        // TearDown runs then too.
        if (session_) session_->releaseEverything();
        session_.reset();
        poster_.reset();
        injector_.reset();
        window_.reset();
    }

    // One pointer frame 8 ms after the previous one, its samples continuing the gesture.
    void frame(int samples, float dx, ButtonMask buttons = {}, ModifierMask modifiers = {}) {
        // Two samples 4 ms apart fill the 8 ms step. Sample times and x are totals since the
        // gesture began: two calls of frame(2, 2) send x = 2, 4 and then 6, 8. With no samples the
        // frame carries only buttons, modifiers and press counters.
        clock_->advance(8 * kMs);
        PointerFrame f{generation_, {}, buttons, modifiers, counters_};
        for (int i = 0; i < samples; ++i) {
            elapsed_ += 4 * kMs;
            x_ += dx;
            f.samples.push_back({elapsed_, x_, 0});
        }
        session_->ingest(f, ++sequence_, 0);
    }
    void press() {
        // A press is a raised counter together with the button mask; the next frame without the
        // mask is the release.
        counters_.increment(MouseButton::left);
        frame(0, 0, ButtonMask::left());
    }
    void gesture(GestureEdge edge) {
        // The boundary goes out under the generation its frames used, and only then does the
        // number move on for the next gesture. The sequence number and press counters run on
        // across gestures.
        session_->ingest(GestureBoundary{edge, GestureMode::pointer, generation_});
        if (edge != GestureEdge::began) {
            ++generation_;
            elapsed_ = 0;
            x_ = 0;
        }
    }

    // The modifier keys the server reports held, once it has handled everything the injector sent.
    unsigned modifiersHeld() const {
        injector_->cursorLocation();
        // The pointer state also carries button and lock bits, so it is cut down to the modifiers
        // compared here.
        return window_->pointerState().mask & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    }

    static test::XvfbServer* server_;
    test::ScopedLogCapture logs_;
    test::VirtualTime vt_;
    std::shared_ptr<test::FakeHotKeyProvider> hotKeys_ = std::make_shared<test::FakeHotKeyProvider>();
    std::shared_ptr<ManualTimestampSource> clock_ = std::make_shared<ManualTimestampSource>(1'000'000'000);
    std::unique_ptr<test::X11TestWindow> window_;
    std::shared_ptr<X11InputInjector> injector_;
    std::shared_ptr<CGEventPoster> poster_;
    std::unique_ptr<LinkSession> session_;
    uint32_t generation_ = 1;
    uint32_t sequence_ = 0;
    uint64_t elapsed_ = 0;
    float x_ = 0;
    PressCounters counters_;
};

test::XvfbServer* LinkSessionOnX11Test::server_ = nullptr;

TEST_F(LinkSessionOnX11Test, FramesMoveTheRealPointer) {
    gesture(GestureEdge::began);
    EXPECT_EQ(poster_->currentPosition(), (Vec2{200, 300})) << "the gesture starts where the X pointer is";
    for (int i = 0; i < 20; ++i)
        frame(2, 2);
    gesture(GestureEdge::ended);
    // A round trip on the injector's own connection first, so the server has applied every motion.
    const auto own = injector_->cursorLocation();
    const Vec2 moved = window_->pointer();
    EXPECT_GT(moved.x, 220);
    EXPECT_EQ(moved.y, 300);
    // X holds whole pixels while the poster keeps the fraction: a position of 263.7 there reads as
    // 263 here.
    EXPECT_EQ(moved.x, std::floor(poster_->currentPosition().x));
    EXPECT_EQ(own, moved);
}

TEST_F(LinkSessionOnX11Test, ClickDragAndScrollReachTheWindow) {
    // A click where the pointer is.
    gesture(GestureEdge::began);
    press();
    frame(0, 0);
    gesture(GestureEdge::ended);
    // A drag: press, move right with the button held, release.
    gesture(GestureEdge::began);
    press();
    for (int i = 0; i < 10; ++i)
        frame(2, 2, ButtonMask::left());
    frame(0, 0);
    gesture(GestureEdge::ended);
    // A scroll of 120 points upwards: three wheel clicks of 40 points.
    for (int i = 1; i <= 4; ++i) {
        clock_->advance(8 * kMs);
        // The offset is a running total of 30, 60, 90 and 120, and 120 / 40 gives the three
        // clicks; the 40 comes from the injector's tuning in SetUp.
        session_->ingest(ScrollFrame{9, {0, 30.0 * i}, {0, 0}});
    }
    session_->ingest(GestureBoundary{GestureEdge::ended, GestureMode::scroll, 9});

    // Two button events from the click, two from the drag and six from the wheel make ten. Motion
    // is counted apart, as the number of motion events is not fixed.
    const auto seen = window_->collect(10);
    std::vector<std::tuple<int, unsigned, int, int>> buttons;
    int dragMotions = 0;
    for (const auto& s : seen) {
        if (s.type == MotionNotify) {
            if (s.state & Button1Mask) ++dragMotions;
            continue;
        }
        buttons.emplace_back(s.type, s.detail, s.x, s.y);
    }
    ASSERT_EQ(buttons.size(), 10u);
    EXPECT_EQ(buttons[0], std::make_tuple(ButtonPress, 1u, 200, 300));
    EXPECT_EQ(buttons[1], std::make_tuple(ButtonRelease, 1u, 200, 300));
    EXPECT_EQ(buttons[2], std::make_tuple(ButtonPress, 1u, 200, 300));
    const auto [releaseType, releaseButton, releaseX, releaseY] = buttons[3];
    EXPECT_EQ(releaseType, ButtonRelease);
    EXPECT_EQ(releaseButton, 1u);
    EXPECT_GT(releaseX, 210) << "released where the drag ended";
    EXPECT_EQ(releaseY, 300);
    EXPECT_GT(dragMotions, 0) << "the window saw motion with the button held";
    // X reports a wheel click as a press and release of button 4, so the presses fall on indexes
    // 4, 6 and 8.
    for (std::size_t i = 4; i < 10; ++i) {
        EXPECT_EQ(std::get<0>(buttons[i]), i % 2 == 0 ? ButtonPress : ButtonRelease);
        EXPECT_EQ(std::get<1>(buttons[i]), 4u) << "wheel up";
    }
}

TEST_F(LinkSessionOnX11Test, NoModifierStaysPressedOnceTheSessionLetsGo) {
    struct Case {
        const char* path;
        std::function<void()> letGo;
    };
    const Case cases[] = {
        {"a release-all message or the session's end", [&] { session_->releaseEverything(); }},
        {"the silence watchdog",
         [&] {
             // ASSERT_TRUE leaves only this lambda, so the loop still checks the modifiers when
             // the watchdog did not fire.
             clock_->advance(2'000 * kMs);
             ASSERT_TRUE(session_->checkWatchdog());
         }},
        {"a frame without motion that lifts shift", [&] { frame(0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        gesture(GestureEdge::began);
        frame(2, 2, {}, ModifierMask::shift() | ModifierMask::option());
        // Without this check the zero below would also pass if the modifiers had never gone down.
        // Option arrives as Mod1, usually Alt on X.
        ASSERT_EQ(modifiersHeld(), unsigned(ShiftMask | Mod1Mask));
        c.letGo();
        EXPECT_EQ(modifiersHeld(), 0u);
        gesture(GestureEdge::ended);
    }
}

} // namespace
} // namespace velto
