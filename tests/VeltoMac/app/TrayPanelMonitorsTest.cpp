// The program's panel on two monitors (one X screen split by RandR, as a laptop beside a display) under
// openbox, with a dock that reserves an edge of one monitor (a strut): a click in the tray opens the panel at
// the host's point, within the area of that monitor that the dock leaves free, never over the dock.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"
#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"
#include "tests/support/XvfbServer.h"

#include <QDBusMessage>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

// Xlib's macros break Qt's and gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace velto {
namespace {

using namespace std::chrono_literals;

// Each monitor is this size and the pair sits side by side, so the X screen is 3840x1080, the left
// one covers x 0 to 1919 and the right one x 1920 to 3839. Docks, clicks and free areas are all
// computed from these constants in the root window's pixels.
constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1080;
constexpr int kDockHeight = 40;

// Splits the screen of `display` into two monitors side by side, the left one holding the screen's output,
// as `xrandr --setmonitor` does.
bool splitIntoTwoMonitors(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources* resources = XRRGetScreenResources(dpy, root);
    // Without an output the left monitor has nothing to hold, so the loop is skipped and the
    // result is false.
    bool done = resources && resources->noutput > 0;
    for (int i = 0; done && i < 2; ++i) {
        // The second argument is the number of outputs the structure has room for. The right
        // monitor gets none, so its `outputs` must not be written.
        XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
        monitor->name = XInternAtom(dpy, i == 0 ? "LEFT" : "RIGHT", False);
        monitor->primary = i == 0;
        monitor->x = i * kMonitorWidth;
        monitor->y = 0;
        monitor->width = kMonitorWidth;
        monitor->height = kMonitorHeight;
        // Millimetres: 1920 pixels over 508 mm is 96 dots per inch, an ordinary density.
        monitor->mwidth = 508;
        monitor->mheight = 286;
        // Taking the output over replaces the monitor the server made for it by itself. Left
        // unclaimed, that one would still be listed beside these two and the count below would be
        // 3.
        if (i == 0) monitor->outputs[0] = resources->outputs[0];
        XRRSetMonitor(dpy, root, monitor);
        XRRFreeMonitors(monitor);
    }
    XSync(dpy, False);
    int count = 0;
    // The result rests on what the server lists, not on the requests having been sent.
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count)) XRRFreeMonitors(monitors);
    if (resources) XRRFreeScreenResources(resources);
    XCloseDisplay(dpy);
    return done && count == 2;
}

// A panel's dock along one edge of one monitor, reserving that edge (_NET_WM_STRUT_PARTIAL) as desktop panels
// do; gone when destroyed.
class Dock {
public:
    Dock(const std::string& display, int monitor, bool top)
        : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        const int x = monitor * kMonitorWidth;
        // A bottom dock on the right monitor starts at 1920,1040 and fills the last 40 rows.
        const int y = top ? 0 : kMonitorHeight - kDockHeight;
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, kMonitorWidth, kDockHeight, 0, 0,
                                      0x303040);
        const Atom dock = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        // Xlib takes format 32 data as an array of C longs, even where a long has 64 bits. `Atom`
        // is that wide already, and the strut below is declared `long` for the same reason.
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
        // Left, right, top, bottom, then each one's span along its edge.
        long strut[12] = {};
        // A strut is measured from the edge of the whole screen, which is also the monitor's edge
        // here because both monitors are equally high. The span is inclusive, hence the -1: a
        // bottom dock on the right monitor sets entry 3 to 40, entry 10 to 1920 and entry 11 to
        // 3839.
        strut[top ? 2 : 3] = kDockHeight;
        strut[top ? 8 : 10] = x;
        strut[top ? 9 : 11] = x + kMonitorWidth - 1;
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        XSizeHints hints{};
        // A window manager may place a new window where it likes unless the position is marked as
        // asked for. The hints, type and strut are all set before the window is mapped, so they
        // are there when the manager first handles it.
        hints.flags = PPosition | USPosition;
        hints.x = x;
        hints.y = y;
        XSetWMNormalHints(dpy_, window_, &hints);
        XMapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    ~Dock() {
        if (!dpy_) return;
        if (window_) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    Dock(const Dock&) = delete;
    Dock& operator=(const Dock&) = delete;

private:
    // Null when the display could not be opened; the constructor then creates no window and the
    // destructor has nothing to release.
    Display* dpy_;
    Window window_ = 0;
};

// Where the program's panel (its window named "Velto") is on screen while it is shown; none while not.
std::optional<QRect> panelOnScreen(const std::string& display, qint64 pid) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    const Atom wmPid = XInternAtom(dpy, "_NET_WM_PID", False);
    std::optional<QRect> found;
    // Walks the window tree from the root down to depth 2 and stops at the first match. Without a
    // window manager the panel is a child of the root; a manager that wraps it in a frame puts it
    // one level deeper.
    const std::function<void(Window, int)> look = [&](Window window, int depth) {
        XWindowAttributes attributes{};
        // Nothing below an unmapped window can be on screen, so the whole branch is skipped.
        if (found || !XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable)
            return;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long owner = 0;
        if (XGetWindowProperty(dpy, window, wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1)
            owner = *reinterpret_cast<const long*>(data);
        if (data) XFree(data);
        char* name = nullptr;
        // The process can own other windows, so the process ID alone does not pick out the panel.
        if (owner == pid && XFetchName(dpy, window, &name) && name && std::string(name) == "Velto") {
            int x = 0, y = 0;
            Window child = 0;
            // The attributes give a position relative to the parent, which would be the frame
            // under a window manager. Translating to the root gives the place on the screen.
            XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
            found = QRect(x, y, attributes.width, attributes.height);
        }
        if (name) XFree(name);
        if (found || depth == 2) return;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, window, &root, &parent, &children, &n))
            for (unsigned int i = 0; i < n; ++i)
                look(children[i], depth + 1);
        if (children) XFree(children);
    };
    look(DefaultRootWindow(dpy), 0);
    XCloseDisplay(dpy);
    return found;
}

QImage screenOf(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return {};
    XWindowAttributes root{};
    XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &root);
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(root.width), unsigned(root.height),
                              AllPlanes, ZPixmap);
    QImage picture;
    // The QImage only borrows the XImage's pixels, so it is copied before XDestroyImage frees
    // them. Any other pixel size yields a null picture.
    if (image && image->bits_per_pixel == 32)
        picture = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                         image->bytes_per_line, QImage::Format_RGB32)
                      .copy();
    if (image) XDestroyImage(image);
    XCloseDisplay(dpy);
    return picture;
}

std::string text(const QRect& r) {
    // X geometry form: the free area beside a bottom dock on the right monitor reads
    // "1920x1040+1920+0".
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

// Without a window manager (which would move a window off a dock by itself) and under openbox; `scales`,
// where given, scales the monitors (QT_SCREEN_SCALE_FACTORS): the host's point and the panel's place are the
// X server's pixels all the same.
void opensWithinTheFreeArea(bool windowManager, const char* scales = nullptr) {
    test::XvfbServer screen(std::to_string(2 * kMonitorWidth) + "x" + std::to_string(kMonitorHeight) + "x24");
    if (!screen.isRunning()) GTEST_SKIP() << screen.failure();
    const std::string display = screen.displayName();
    // Split before openbox and the program start, so both find two monitors from the beginning.
    ASSERT_TRUE(splitIntoTwoMonitors(display)) << "RandR did not split the screen";
    std::optional<test::OpenboxWindowManager> openbox;
    if (windowManager) {
        openbox.emplace(display);
        if (!openbox->isRunning()) GTEST_SKIP() << openbox->failure();
    }
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    QDBusConnection host = bus.connect("velto-test-monitors-host");
    test::StandInTrayWatcher watcher(bus.address.toStdString(), true);
    ASSERT_TRUE(watcher.running());

    test::ScopedTemporaryDirectory folder;
    const auto state = folder.path() / "state";
    std::filesystem::create_directories(state);
    // A runtime directory must be accessible to its owner alone, and this folder serves as
    // XDG_RUNTIME_DIR below.
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    std::ofstream(state / "lsan.supp") << test::kQtLeakSuppressions;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display));
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address);
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(state.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((state / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((state / "data").string()));
    environment.insert("LSAN_OPTIONS",
                       QString::fromStdString("suppressions=" + (state / "lsan.supp").string()));
    if (scales) environment.insert("QT_SCREEN_SCALE_FACTORS", scales);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(VELTO_APP_PROGRAM, {"--state-dir", QString::fromStdString(state.string()), "--ready-file",
                                      QString::fromStdString((state / "ready").string())});
    ASSERT_TRUE(test::waitForReadyFile(program, state / "ready"))
        << program.readAllStandardError().toStdString();
    // `click` takes the first registered item, so there has to be one before it is called.
    ASSERT_TRUE(test::spinUntil([&] { return watcher.items().size() == 1; }, 30000))
        << "the icon never registered";
    // Plays the host's part: calls Activate on the item with the clicked point and waits for the
    // answer; an error or a timeout gives false. The bus name is what precedes the first slash of
    // the watcher's entry, so ":1.7/StatusNotifierItem" gives ":1.7".
    const auto click = [&](QPoint at) {
        QDBusMessage activate =
            QDBusMessage::createMethodCall(QString::fromStdString(watcher.items().front()).section('/', 0, 0),
                                           "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
        activate << at.x() << at.y();
        return host.call(activate, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    };
    const auto panel = [&] { return panelOnScreen(display, program.processId()); };

    struct Case {
        const char* name;
        int monitor;
        bool top;
        // Where the host's tray is clicked: in the dock, near the monitor's corner.
        QPoint at;
    };
    // Each point lies inside its 40 pixel dock, so a panel opened right at the point would cover
    // the dock. The bottom-right one is 3837,1077.
    const Case cases[] = {
        {"bottom-left", 0, false, {2, kMonitorHeight - 3}},
        {"top-left", 0, true, {2, 3}},
        {"bottom-right", 1, false, {2 * kMonitorWidth - 3, kMonitorHeight - 3}},
        {"top-right", 1, true, {kMonitorWidth + 5, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round, so its strut is gone before the next dock appears.
        Dock dock(display, c.monitor, c.top);
        // With a top dock on the right monitor this is 1920x1040 at 1920,40. The panel must lie in
        // it whole, so one that strays onto the other monitor fails as well.
        const QRect free(c.monitor * kMonitorWidth, c.top ? kDockHeight : 0, kMonitorWidth,
                         kMonitorHeight - kDockHeight);
        // The window manager has taken the dock's strut.
        test::spin(500);
        ASSERT_TRUE(click(c.at));
        ASSERT_TRUE(test::spinUntil([&] { return panel().has_value(); }, 30000)) << "no panel";
        // The panel may still be moved or resized just after it is mapped, so its place is read
        // again once it has had time to settle.
        test::spin(1000);
        const std::optional<QRect> shown = panel();
        ASSERT_TRUE(shown);
        test::saveScreenshot(screenOf(display),
                             QString("tray-panel-two-monitors-%1%2-%3")
                                 .arg(windowManager ? "openbox" : "none", scales ? "-scaled" : "", c.name));
        EXPECT_TRUE(free.contains(*shown))
            << "the panel at " << text(*shown) << ", the free area " << text(free);
        // Put away by the next click, before the next dock.
        ASSERT_TRUE(click(c.at));
        ASSERT_TRUE(test::spinUntil([&] { return !panel().has_value(); }, 10000)) << "the panel stayed";
        test::spin(500);
    }
    // Asks the program to quit and expects a clean exit. In a build with LeakSanitizer, leaks not
    // covered by the suppression file also make the exit code nonzero.
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(30000) && program.exitCode() == 0)
        << program.readAllStandardError().toStdString();
}

TEST(TrayPanelMonitorsTest, ThePanelOpensWithinTheMonitorsAreaThatTheDockLeavesFree) {
    VELTO_REQUIRE_DISPLAY();
    for (const bool windowManager : {false, true}) {
        SCOPED_TRACE(windowManager ? "openbox" : "no window manager");
        opensWithinTheFreeArea(windowManager);
        // A failed ASSERT only returns from the helper, so the test has to stop here by itself.
        if (HasFatalFailure()) return;
    }
    SCOPED_TRACE("the right monitor scaled twice");
    // The names are those `splitIntoTwoMonitors` gave the monitors. The expected areas stay the
    // same as in the unscaled runs, so a panel placed in scaled units instead of the server's
    // pixels would miss them.
    opensWithinTheFreeArea(false, "LEFT=1;RIGHT=2");
}

} // namespace
} // namespace velto
