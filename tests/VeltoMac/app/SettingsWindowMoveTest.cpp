// The program's settings window on a desktop with a window manager (openbox), moved by its backdrop with real
// presses, moves and releases through XTest, as a mouse makes them, and a click of xdotool's.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/OpenboxDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XTestPointer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <fstream>
#include <gtest/gtest.h>
#include <utility>

// Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velto {
namespace {

using test::PointerStep;
using test::XTestPointer;

// The program's top-level window of that title, and where it stands on the screen as the window manager
// placed it.
class WindowLookout {
public:
    explicit WindowLookout(const std::string& display)
        : dpy_(XOpenDisplay(display.c_str())) {}
    ~WindowLookout() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool find(const std::string& title) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (!dpy_ ||
            XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False), 0,
                               1024, False, XA_WINDOW, &type, &format, &count, &after, &data) != Success)
            return false;
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count && !window_; ++i) {
            char* name = nullptr;
            if (XFetchName(dpy_, windows[i], &name) && name) {
                if (title == name) window_ = windows[i];
                XFree(name);
            }
        }
        if (data) XFree(data);
        return window_ != 0;
    }
    // The window's top-left corner on the screen.
    std::pair<int, int> position() {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(dpy_, window_, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    int height() {
        XWindowAttributes attributes{};
        XGetWindowAttributes(dpy_, window_, &attributes);
        return attributes.height;
    }

private:
    Display* dpy_;
    Window window_ = 0;
};

TEST(SettingsWindowMoveTest, AClickOnTheBackdropLeavesTheWindowAndADragMovesIt) {
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "xdotool is not installed";
    test::OpenboxDesktop desktop;
    if (!desktop.isRunning()) GTEST_SKIP() << desktop.failure();
    test::ScopedTemporaryDirectory state;
    std::ofstream(state.path() / "lsan.supp") << test::kQtLeakSuppressions;
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(desktop.displayName()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(state.path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((state.path() / "config").string()));
    environment.insert("LSAN_OPTIONS",
                       QString::fromStdString("suppressions=" + (state.path() / "lsan.supp").string()));
    program.setProcessEnvironment(environment);
    program.start(VELTO_APP_PROGRAM, {"--state-dir", QString::fromStdString(state.path().string()),
                                      "--uitest-reset", "--open-settings", "general"});
    ASSERT_TRUE(program.waitForStarted(10000));
    WindowLookout window(desktop.displayName());
    test::spinUntil([&] { return window.find("Velto Settings") || program.state() == QProcess::NotRunning; },
                    test::kProgramStartMs);
    ASSERT_TRUE(window.find("Velto Settings")) << program.readAllStandardError().toStdString();
    // Settled where the window manager put it.
    std::pair<int, int> start = window.position();
    ASSERT_TRUE(test::spinUntil(
        [&] {
            const auto before = window.position();
            test::spin(300);
            return (start = window.position()) == before;
        },
        10000));
    const auto run = [](XTestPointer& pointer, std::vector<PointerStep> steps) {
        pointer.send(std::move(steps));
        return test::spinUntil([&] { return pointer.sent(); }, 20000);
    };
    // Beside the card, on the backdrop.
    const int x = start.first + 30, y = start.second + window.height() / 2;
    XTestPointer hand(desktop.displayName());
    ASSERT_TRUE(run(hand, {{PointerStep::Kind::move, x, y}}));
    test::spin(300);

    // Pressed and let go at once, as a click of xdotool's does (a touchpad's tap-to-click and the phone's tap
    // come as close together): the window stays, and does not follow the pointer after.
    QProcess click;
    click.setProcessEnvironment(environment);
    click.start("xdotool", {"click", "1"});
    ASSERT_TRUE(test::spinUntil([&] { return click.state() == QProcess::NotRunning; }, 10000));
    ASSERT_EQ(click.exitCode(), 0);
    test::spin(300);
    ASSERT_TRUE(run(hand, XTestPointer::glide(x, y, x + 160, y + 120)));
    EXPECT_FALSE(test::spinUntil([&] { return window.position() != start; }, 1000))
        << "the window followed the pointer to " << window.position().first << ", "
        << window.position().second;
    // A click where the pointer is now ends a window move left running, so that the drag below starts from a
    // window at rest whatever happened above.
    ASSERT_TRUE(run(hand, {{PointerStep::Kind::press}, {PointerStep::Kind::release}}));
    test::spin(300);
    const auto rest = window.position();
    const int fromX = rest.first + 30, fromY = rest.second + window.height() / 2;

    // Held and moved: the window goes with the pointer, from where the move began once past the drag
    // distance.
    ASSERT_TRUE(run(hand, XTestPointer::drag(fromX, fromY, fromX + 120, fromY + 80)));
    EXPECT_TRUE(test::spinUntil(
        [&] {
            const int dx = window.position().first - rest.first, dy = window.position().second - rest.second;
            return dx <= 124 && dx >= 100 && dy <= 84 && dy >= 60;
        },
        5000))
        << "moved by " << window.position().first - rest.first << ", "
        << window.position().second - rest.second;
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(30000));
}

} // namespace
} // namespace velto
