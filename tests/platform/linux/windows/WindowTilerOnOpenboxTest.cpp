/*
 * Moves a real window with WindowTiler and EwmhDesktopWindows on an openbox desktop and checks the
 * frames the window manager gives it. A dock reserves a strip along the top, so the work area
 * (1280 by 770 from y = 30) differs from the screen. SetUp maps the panel and then the window, and
 * waits until both have taken effect; a test asks for a tile and polls the frame through
 * settledFrame. TearDown waits for the strip to be given back, because the tests share one
 * desktop.
 */
#include "VeltoMacKit/actions/WindowTiler.h"
#include "platform/linux/windows/EwmhDesktopWindows.h"
#include "tests/support/FakeDesktopWindows.h"
#include "tests/support/OpenboxDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <gtest/gtest.h>
#include <unistd.h>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace velto {
namespace {

// Width and height must match the screen size given to OpenboxDesktop in SetUpTestSuite, as the
// expected frames are worked out from them.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
// Leaves 770 points of height, which halve to 385 without a remainder, so the expected frames need
// no rounding.
constexpr int kPanel = 30; // a panel along the top edge
constexpr const char* kApp = "org.example.TileTest";

// A normal top-level window of this process on its own connection, managed by the window manager.
class ClientWindow {
public:
    // `ours`: the window says it belongs to this process.
    ClientWindow(const std::string& displayName, int x, int y, int width, int height, bool ours = true)
        : display_(XOpenDisplay(displayName.c_str())) {
        // Without a display the window ID stays 0 and the destructor has nothing to release.
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width),
                                      unsigned(height), 0, 0, 0xffffff);
        const unsigned long pid = ::getpid();
        // The panel is created without a process ID, so a search for this process's windows cannot
        // take it for the test window.
        if (ours)
            XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSizeHints hints{};
        // Marks position and size as chosen by the user, which asks the window manager to keep
        // them and not place the window itself.
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = width;
        hints.height = height;
        XSetWMNormalHints(display_, window_, &hints);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~ClientWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    unsigned long id() const { return window_; }
    // Makes this window a dock that reserves `top` points along the top edge.
    void reserveTop(long top) {
        const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
        // The first four items are the widths reserved at left, right, top and bottom; then follow
        // the start and end of each strip in the same order. Items 8 and 9 are the top strip's
        // range, and its end is inclusive: 0 to 1279.
        const long strut[12] = {0, 0, top, 0, 0, 0, 0, 0, 0, kWidth - 1, 0, 0};
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

class WindowTilerOnOpenboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new test::OpenboxDesktop("1280x800x24"); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(desktop_->isRunning()) << desktop_->failure();
        ASSERT_TRUE(desktop_->waitUntilEmpty()) << "the windows of the test before are still managed";
        windows_ = std::make_shared<EwmhDesktopWindows>(desktop_->displayName());
        // Ties the app's ID to this test process, whose ID the test window carries.
        apps_->apps[kApp] = {int32_t(::getpid())};
        panel_ = std::make_unique<ClientWindow>(desktop_->displayName(), 0, 0, kWidth, kPanel, false);
        panel_->reserveTop(kPanel);
        window_ = std::make_unique<ClientWindow>(desktop_->displayName(), 200, 200, 400, 300);
        // Managed once the window manager has framed it and made it the active window.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                // A frame larger than the 400 by 300 client shows that the decorations are on. The
                // work area has to start below the panel as well, or a tile could be computed from
                // the full screen.
                const auto frame = windows_->frame(window_->id());
                return windows_->focusedWindow(::getpid()) == window_->id() &&
                       windows_->screens().front().visibleFrame.minY() == kPanel && frame &&
                       frame->width() > 400 && frame->height() > 300;
            },
            test::kWindowManagerDeadline))
            << "the window manager did not take the test window: "
            << windows_->focusedWindow(::getpid()).value_or(0) << " " << window_->id() << " "
            << windows_->screens().front().visibleFrame.minY();
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, so these pointers may be null; resetting them is
        // then harmless, and windows_ is tested before use.
        window_.reset();
        panel_.reset();
        // The suite's tests share one window manager: let it give the panel's room back, so the next test's
        // wait for the work area sees its own panel.
        if (windows_)
            EXPECT_TRUE(test::waitUntil([&] { return windows_->screens().front().visibleFrame.minY() == 0; },
                                        test::kWindowManagerDeadline));
    }

    // Waits until the window manager has placed the window at `expected` (bounded).
    std::optional<Rect> settledFrame(const Rect& expected) {
        // Holds the last frame read, so when the wait runs out the caller's comparison prints
        // where the window really was.
        std::optional<Rect> frame;
        test::waitUntil(
            [&] {
                frame = windows_->frame(window_->id());
                return frame == expected;
            },
            test::kWindowManagerDeadline);
        return frame;
    }

    static test::OpenboxDesktop* desktop_;
    std::shared_ptr<EwmhDesktopWindows> windows_;
    std::shared_ptr<test::FakeRunningApplications> apps_ = std::make_shared<test::FakeRunningApplications>();
    std::unique_ptr<ClientWindow> panel_;
    std::unique_ptr<ClientWindow> window_;
};

test::OpenboxDesktop* WindowTilerOnOpenboxTest::desktop_ = nullptr;

TEST_F(WindowTilerOnOpenboxTest, ScreenAndWorkArea) {
    // Also requires that there is exactly one screen.
    EXPECT_EQ(windows_->screens(),
              (std::vector<DesktopWindows::Screen>{
                  {Rect::make(0, 0, kWidth, kHeight), Rect::make(0, kPanel, kWidth, kHeight - kPanel)}}));
    // The frame includes the decorations around the 400 by 300 client.
    const auto frame = windows_->frame(window_->id());
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->width(), 400);
    EXPECT_GT(frame->height(), 300);
    EXPECT_EQ(windows_->focusedWindow(::getpid() + 100000), std::nullopt);
}

TEST_F(WindowTilerOnOpenboxTest, EveryTileLandsWhereTheUserExpectsIt) {
    WindowTiler tiler(apps_, windows_);
    const double visibleHeight = kHeight - kPanel;
    struct Case {
        DeckTile tile;
        Rect expected;
    };
    // In numbers: left is 640 by 770 at (0, 30) and right starts at x = 640. Top is 1280 by 385 at
    // y = 30, and bottom starts at 30 + 385 = 415 and ends at 800.
    const Case cases[] = {
        {DeckTile::left, Rect::make(0, kPanel, kWidth / 2, visibleHeight)},
        {DeckTile::right, Rect::make(kWidth / 2, kPanel, kWidth / 2, visibleHeight)},
        // The top half is the upper half on the screen, under the panel; the bottom half ends at the foot.
        {DeckTile::top, Rect::make(0, kPanel, kWidth, visibleHeight / 2)},
        {DeckTile::bottom, Rect::make(0, kPanel + visibleHeight / 2, kWidth, visibleHeight / 2)},
        {DeckTile::fill, Rect::make(0, kPanel, kWidth, visibleHeight)},
    };
    for (const auto& c : cases) {
        // A true result does not mean the window has moved yet, hence the wait that follows. Each
        // tile starts from the frame the one before left.
        ASSERT_TRUE(tiler.tile(c.tile, kApp)) << rawValue(c.tile);
        EXPECT_EQ(settledFrame(c.expected), c.expected) << rawValue(c.tile);
    }
    // Centred, keeping the size it has.
    ASSERT_TRUE(tiler.tile(DeckTile::left, kApp));
    // Tiled to the left first, because a window that fills the work area would not move when
    // centred.
    const Rect left = *settledFrame(cases[0].expected);
    ASSERT_TRUE(tiler.tile(DeckTile::centre, kApp));
    // With the left tile at 640 by 770 this gives x = (1280 - 640) / 2 = 320 and y = 30 + 0 = 30:
    // centred in the work area, not on the screen.
    const Rect centred = Rect::make((kWidth - left.width()) / 2, kPanel + (visibleHeight - left.height()) / 2,
                                    left.width(), left.height());
    EXPECT_EQ(settledFrame(centred), centred);
}

TEST_F(WindowTilerOnOpenboxTest, FullScreenToggles) {
    WindowTiler tiler(apps_, windows_);
    EXPECT_EQ(windows_->isFullScreen(window_->id()), false);
    ASSERT_TRUE(tiler.toggleFullScreen(kApp));
    EXPECT_TRUE(test::waitUntil([&] { return windows_->isFullScreen(window_->id()) == true; }));
    // Full screen covers the panel's strip too, so the frame starts at y = 0 and not at 30.
    EXPECT_EQ(settledFrame(Rect::make(0, 0, kWidth, kHeight)), Rect::make(0, 0, kWidth, kHeight));
    ASSERT_TRUE(tiler.toggleFullScreen(kApp));
    EXPECT_TRUE(test::waitUntil([&] { return windows_->isFullScreen(window_->id()) == false; }));
}

TEST_F(WindowTilerOnOpenboxTest, VanishedWindowIsNoFailureOfTheCaller) {
    // Kept because the window object is gone after the reset, while the calls below need the stale
    // ID.
    const auto id = window_->id();
    window_.reset();
    EXPECT_FALSE(windows_->frame(id));
    EXPECT_FALSE(windows_->isFullScreen(id));
    EXPECT_FALSE(windows_->setFullScreen(id, true));
    // These two calls return nothing to check. Reaching the next line is the test, since Xlib's
    // default error handler ends the process on a bad window.
    windows_->setSize(id, {100, 100});
    windows_->setPosition(id, {10, 10});
    // The window manager updates the focus in its own time, so this is polled.
    EXPECT_TRUE(test::waitUntil([&] { return !windows_->focusedWindow(::getpid()); }));
}

} // namespace
} // namespace velto
