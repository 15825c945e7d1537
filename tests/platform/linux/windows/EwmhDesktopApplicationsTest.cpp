/*
 * Runs EwmhDesktopApplications against a real openbox window manager, with the workspace and the
 * table of running processes replaced by fakes. A test registers made-up process IDs under an app
 * name, maps client windows that claim those IDs through _NET_WM_PID, and then checks what the
 * class reports, or what it did to the windows, by reading their X properties and events. The
 * window manager acts in its own time, so such effects are polled with waitUntil. One desktop
 * serves the whole suite, so a test starts only after the windows of the test before are gone.
 */
#include "platform/linux/windows/EwmhDesktopApplications.h"

#include "tests/support/FakeDesktopWindows.h"
#include "tests/support/OpenboxDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace velto {
namespace {

using test::waitUntil;

constexpr auto kManaged = test::kWindowManagerDeadline;

// Process IDs above any the kernel hands out, so that no real process is ever signalled.
constexpr int32_t kEditor = 2'000'000'001;
// A second process of the same app that gets no window, so it must stay listed as not finished
// launching.
constexpr int32_t kEditorHelper = 2'000'000'002;
constexpr int32_t kViewer = 2'000'000'003;
// Owns only the dock window and is registered under no app.
constexpr int32_t kPanel = 2'000'000'004;

// A managed top-level window of another process (by its _NET_WM_PID) on a connection of its own, which takes
// part in the window manager's close protocol.
class ClientWindow {
public:
    // The properties are set before the window is mapped, so the window manager finds them when it
    // takes the window on. The pid is an unsigned long because Xlib reads format 32 property data
    // as an array of longs, even where a long has 64 bits.
    ClientWindow(const std::string& displayName, unsigned long pid, bool dock = false)
        : display_(XOpenDisplay(displayName.c_str())) {
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 20, 20, 200, 150, 0, 0, 0xffffff);
        XChangeProperty(display_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        if (dock) {
            const Atom type = atom("_NET_WM_WINDOW_TYPE_DOCK");
            XChangeProperty(display_, window_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&type), 1);
        }
        // Having announced this protocol, the client is sent a message when its window should
        // close, and may decide for itself.
        Atom deleteWindow = atom("WM_DELETE_WINDOW");
        XSetWMProtocols(display_, window_, &deleteWindow, 1);
        XMapWindow(display_, window_);
        // Waits until the X server has handled the requests, not until the window manager has
        // reacted; the tests poll for that.
        XSync(display_, False);
    }
    // Closing the connection makes the server destroy the window, which is what waitUntilEmpty in
    // the next SetUp relies on.
    ~ClientWindow() { XCloseDisplay(display_); }

    unsigned long id() const { return window_; }
    // Reads WM_STATE, which the window manager keeps on the windows it manages. A window not yet
    // managed has no such property and counts as not iconic.
    bool iconic() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, atom("WM_STATE"), 0, 2, False, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        const bool iconic = data && count > 0 && reinterpret_cast<long*>(data)[0] == IconicState;
        if (data) XFree(data);
        return iconic;
    }
    // Drains the queued events without blocking. The answer is kept in closeAsked_, because the
    // message is consumed on reading and a later poll must still say yes.
    bool closeRequested() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            // The first data item of a protocol message names the protocol.
            if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == atom("WM_DELETE_WINDOW"))
                closeAsked_ = true;
        }
        return closeAsked_;
    }
    // Reads a property of the root window, so every client on this display gets the same answer; 0
    // means that no window is active.
    unsigned long activeWindow() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data);
        const unsigned long active = data && count ? reinterpret_cast<unsigned long*>(data)[0] : 0;
        if (data) XFree(data);
        return active;
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    Display* display_;
    Window window_ = 0;
    bool closeAsked_ = false;
};

class EwmhDesktopApplicationsTest : public ::testing::Test {
protected:
    // One desktop for the suite: a window mapped while openbox is still starting may never be managed.
    static void SetUpTestSuite() { desktop_ = new test::OpenboxDesktop("1024x768x24"); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body.
        ASSERT_TRUE(desktop_->isRunning()) << desktop_->failure();
        ASSERT_TRUE(desktop_->waitUntilEmpty()) << "the windows of the test before are still managed";
    }
    EwmhDesktopApplications make() {
        return EwmhDesktopApplications({desktop_->displayName(), workspace, processes});
    }
    static const std::string& displayName() { return desktop_->displayName(); }

    static inline test::OpenboxDesktop* desktop_ = nullptr;
    std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
    std::shared_ptr<test::FakeRunningApplications> processes =
        std::make_shared<test::FakeRunningApplications>();
};

TEST_F(EwmhDesktopApplicationsTest, AnAppHasFinishedLaunchingOnceItsProcessShowsAWindow) {
    processes->apps["editor"] = {kEditor, kEditorHelper};
    ClientWindow window(displayName(), kEditor);
    auto apps = make();
    using Instance = DesktopApplications::Instance;
    // at(0) throws on an empty list, but the fake table lists the process whether or not its
    // window is managed yet.
    EXPECT_TRUE(waitUntil([&] { return apps.running("editor").at(0).finishedLaunching; }, kManaged));
    EXPECT_EQ(apps.running("editor"), (std::vector<Instance>{{kEditor, true}, {kEditorHelper, false}}));
    EXPECT_TRUE(apps.running("viewer").empty());
}

TEST_F(EwmhDesktopApplicationsTest, UnderWaylandXWaylandsWindowsNameNoAppAndWindowsCannotBeManaged) {
    processes->apps["editor"] = {kEditor};
    processes->apps["viewer"] = {kViewer};
    ClientWindow viewer(displayName(), kViewer);
    workspace->frontmost = test::FakeWorkspace::app("viewer");
    auto x11 = make();
    // Proves through the X11 instance that the viewer's window is managed, so the refusals below
    // come from the Wayland setting and not from a window that is still missing.
    ASSERT_TRUE(waitUntil([&] { return x11.running("viewer").at(0).finishedLaunching; }, kManaged));
    EXPECT_FALSE(x11.windowControlUnavailable());

    EwmhDesktopApplications wayland({displayName(), workspace, processes, true});
    EXPECT_EQ(wayland.windowControlUnavailable(), EwmhDesktopApplications::kWaylandWindows);
    // XWayland's active window is not the app in front; a native app shows no window here, yet runs.
    EXPECT_EQ(wayland.frontmostBundleID(), std::nullopt);
    // The editor has no window on this display, yet is reported as finished launching, since under
    // Wayland a missing X window proves nothing.
    EXPECT_EQ(wayland.running("editor"), (std::vector<DesktopApplications::Instance>{{kEditor, true}}));
    EXPECT_FALSE(wayland.activate("viewer"));
}

TEST_F(EwmhDesktopApplicationsTest, HidesOneAppOrAllButTheOneInFrontAndBringsOneBack) {
    processes->apps["editor"] = {kEditor};
    processes->apps["viewer"] = {kViewer};
    ClientWindow viewer(displayName(), kViewer);
    ClientWindow dock(displayName(), kPanel, true);
    ClientWindow editor(displayName(), kEditor);
    workspace->frontmost = test::FakeWorkspace::app("editor");
    auto apps = make();
    // Once the window manager has taken the windows on.
    ASSERT_TRUE(waitUntil([&] { return apps.running("viewer").at(0).finishedLaunching; }, kManaged));
    // The wait above covered only the viewer, so activating the editor is repeated until its own
    // window can be found.
    ASSERT_TRUE(waitUntil([&] { return apps.activate("editor"); }));
    // Activation is a request to the window manager. Both it and the fake workspace must name the
    // editor as the app in front before the others are hidden.
    ASSERT_TRUE(waitUntil([&] { return editor.activeWindow() == editor.id(); }));

    apps.hideOthers();
    // Once the viewer is iconic the request has taken effect, so the two checks after it can look
    // for windows that were hidden by mistake.
    EXPECT_TRUE(waitUntil([&] { return viewer.iconic(); }));
    EXPECT_FALSE(editor.iconic());
    EXPECT_FALSE(dock.iconic());

    // Activating a hidden app has to restore its window as well as focus it.
    ASSERT_TRUE(apps.activate("viewer"));
    EXPECT_TRUE(waitUntil([&] { return !viewer.iconic() && viewer.activeWindow() == viewer.id(); }));

    apps.hide(kEditor);
    EXPECT_TRUE(waitUntil([&] { return editor.iconic(); }));
    EXPECT_FALSE(apps.activate("player"));
}

TEST_F(EwmhDesktopApplicationsTest, QuitAsksEachWindowToCloseAndNeverSignalsAProcess) {
    processes->apps["editor"] = {kEditor};
    ClientWindow editor(displayName(), kEditor);
    auto apps = make();
    ASSERT_TRUE(waitUntil([&] { return apps.running("editor").at(0).finishedLaunching; }, kManaged));
    // True means that a window was found to ask. This client only records the request and keeps
    // its window open.
    EXPECT_TRUE(apps.terminate(kEditor));
    EXPECT_TRUE(waitUntil([&] { return editor.closeRequested(); }));

    // A process that shows no window (a native Wayland app, an app whose window another process owns) is
    // left alone: a signal would end it with its unsaved work.
    test::ScopedTemporaryDirectory dir;
    // A real process is needed here, as only that could show a signal. The sleep ends by itself
    // after 30 seconds if the test stops early.
    pid_t child = test::startProcess({"/bin/sleep", "30"}, (dir.path() / "log").string());
    ASSERT_GT(child, 0);
    EXPECT_FALSE(apps.terminate(int32_t(child)));
    // This wait is meant to run out: the child must still be alive after 300 milliseconds.
    EXPECT_FALSE(waitUntil([&] { return test::hasEnded(child); }, std::chrono::milliseconds(300)));
    test::stopProcess(child);
}

} // namespace
} // namespace velto
