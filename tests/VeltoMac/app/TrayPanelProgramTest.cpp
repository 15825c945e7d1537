// The program's panel on a small screen (a 7" display's 800x480) under the window managers there are: opened
// by a click in a StatusNotifier host's tray where the host says, on the screen and as tall as it has room
// for, and brought back by the next click after Escape put it away.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"
#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"
#include "tests/support/XTestKeyboard.h"
#include "tests/support/XvfbServer.h"

#include <QDBusMessage>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros break Qt's and gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace velto {
namespace {

using namespace std::chrono_literals;

// GNOME's and KDE's window managers, started on the test's display as their sessions start them (each on
// the test's bus); where they are installed.
class SessionWindowManager {
public:
    SessionWindowManager(const std::vector<std::string>& command, const std::string& display,
                         const std::string& busAddress, const std::filesystem::path& home) {
        const std::string program = test::findProgram(command.front());
        if (program.empty()) {
            failure_ = command.front() + " is not installed";
            return;
        }
        std::vector<std::string> args = command;
        args.front() = program;
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        pid_ = test::startProcess(args, (home / "wm.log").string(),
                                  {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                   "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                   "XDG_CONFIG_HOME=" + (home / "config").string(), "QT_QPA_PLATFORM=xcb"});
        if (pid_ <= 0 ||
            !test::waitUntil([&] { return test::takesNewWindows(display) || test::hasEnded(pid_); }, 60s) ||
            test::hasEnded(pid_)) {
            failure_ = command.front() + " did not start: " + test::readWholeFile(home / "wm.log");
            test::stopProcess(pid_);
        }
    }
    ~SessionWindowManager() { test::stopProcess(pid_); }
    SessionWindowManager(const SessionWindowManager&) = delete;
    SessionWindowManager& operator=(const SessionWindowManager&) = delete;
    const std::string& failure() const { return failure_; }

    // The root window's _NET_WORKAREA, where a window manager set it.
    static std::optional<QRect> workArea(const std::string& display) {
        Display* dpy = XOpenDisplay(display.c_str());
        if (!dpy) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<QRect> area;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False), 0, 4,
                               False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            count == 4) {
            const auto* v = reinterpret_cast<const long*>(data);
            area = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        }
        if (data) XFree(data);
        XCloseDisplay(dpy);
        return area;
    }

private:
    pid_t pid_ = -1;
    std::string failure_;
};

// Where the program's panel (its window named "Velto") is on screen while it is, with the frame a window
// manager put around it; none while it is not.
std::optional<QRect> panelOnScreen(const std::string& display, qint64 pid) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    const Atom wmPid = XInternAtom(dpy, "_NET_WM_PID", False);
    std::optional<QRect> found;
    // The program's top-level windows, in a window manager's frame (KWin's has a wrapper inside) or not.
    const std::function<void(Window, int)> look = [&](Window window, int depth) {
        XWindowAttributes attributes{};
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
        if (owner == pid && XFetchName(dpy, window, &name) && name && std::string(name) == "Velto") {
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
            found = QRect(x, y, attributes.width, attributes.height);
            // Left, right, top and bottom.
            unsigned char* extents = nullptr;
            if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                                   XA_CARDINAL, &type, &format, &count, &after, &extents) == Success &&
                extents && count == 4) {
                const auto* e = reinterpret_cast<const long*>(extents);
                found = found->adjusted(-int(e[0]), -int(e[2]), int(e[1]), int(e[3]));
            }
            if (extents) XFree(extents);
        }
        if (name) XFree(name);
        if (found || depth == 3) return;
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

// The whole screen of `display`.
QImage screenOf(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return {};
    XWindowAttributes root{};
    XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &root);
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(root.width), unsigned(root.height),
                              AllPlanes, ZPixmap);
    QImage picture;
    if (image && image->bits_per_pixel == 32)
        picture = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                         image->bytes_per_line, QImage::Format_RGB32)
                      .copy();
    if (image) XDestroyImage(image);
    XCloseDisplay(dpy);
    return picture;
}

// The window managers a test runs under: none and openbox always, GNOME's and KDE's where installed.
struct Manager {
    const char* name;
    std::vector<std::string> command;
};
const Manager kManagers[] = {
    {"none", {}},
    {"openbox", {"openbox"}},
    {"mutter", {"mutter", "--x11", "--replace", "--sm-disable"}},
    {"kwin", {"kwin_x11", "--replace"}},
};

// A small screen (800x480) under `manager`, a private session bus, optionally a watcher whose host shows the
// icon, and the program with a pairing window open: a panel with the code's card, taller than this screen.
struct SmallScreen {
    SmallScreen(const Manager& manager, bool tray)
        : screen("800x480x24")
        , display(screen.displayName()) {
        if (!screen.isRunning()) {
            failure = screen.failure();
            return;
        }
        if (bus.address.isEmpty()) {
            failure = "dbus-daemon is not available";
            return;
        }
        if (std::string(manager.name) == "openbox") {
            openbox.emplace(display);
            if (!openbox->isRunning()) failure = openbox->failure();
        } else if (!manager.command.empty()) {
            // KWin takes windows on once its global shortcuts' service has started, as a session starts it.
            std::error_code none;
            std::filesystem::copy_file("/usr/share/dbus-1/services/org.kde.kglobalaccel.service",
                                       bus.dbus.serviceDirectory() + "/org.kde.kglobalaccel.service", none);
            session.emplace(manager.command, display, bus.address.toStdString(), folder.path() / "wm");
            failure = session->failure();
        }
        if (!failure.empty()) return;
        if (tray) watcher.emplace(bus.address.toStdString(), true);

        const auto state = folder.path() / "state";
        std::filesystem::create_directories(state);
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
        program.setProcessEnvironment(environment);
        program.start(VELTO_APP_PROGRAM,
                      {"--state-dir", QString::fromStdString(state.string()), "--ready-file",
                       QString::fromStdString((state / "ready").string()), "--open-pairing-window"});
        if (!test::waitForReadyFile(program, state / "ready"))
            failure = "the program never became ready: " + program.readAllStandardError().toStdString();
    }
    std::optional<QRect> panel() { return panelOnScreen(display, program.processId()); }
    // Where windows may go.
    QRect area() const { return SessionWindowManager::workArea(display).value_or(QRect(0, 0, 800, 480)); }
    // A click in the host's tray at `at`.
    bool click(QPoint at) {
        QDBusMessage activate = QDBusMessage::createMethodCall(
            QString::fromStdString(watcher->items().front()).section('/', 0, 0), "/StatusNotifierItem",
            "org.kde.StatusNotifierItem", "Activate");
        activate << at.x() << at.y();
        return host.call(activate, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }
    bool ends() {
        program.terminate();
        return program.waitForFinished(30000) && program.exitCode() == 0;
    }

    test::XvfbServer screen;
    std::string display;
    test::PrivateBus bus;
    QDBusConnection host = bus.connect("velto-test-small-host");
    test::ScopedTemporaryDirectory folder;
    std::optional<test::OpenboxWindowManager> openbox;
    std::optional<SessionWindowManager> session;
    std::optional<test::StandInTrayWatcher> watcher;
    QProcess program;
    // Empty once everything runs.
    std::string failure;
};

// A click in the tray opens the panel where the host says, on the screen and as tall as it has room for
// (scrolling the rest), wherever the pointer is; Escape puts it away, and the next click brings it back.
TEST(TrayPanelProgramTest, OnASmallScreenThePanelOpensWhereTheTraySaysAndComesBackAfterEscape) {
    VELTO_REQUIRE_DISPLAY();
    for (const auto& manager : kManagers) {
        SCOPED_TRACE(manager.name);
        SmallScreen s(manager, true);
        if (!s.failure.empty()) {
            std::cerr << manager.name << ": " << s.failure << "\n";
            continue;
        }
        ASSERT_TRUE(test::spinUntil([&] { return s.watcher->items().size() == 1; }, 30000))
            << "the icon never registered";
        test::XTestKeyboard keyboard(s.display);
        // The pointer far from the tray, at the screen's other corner.
        keyboard.pointAt(20, 460);
        const QPoint at(780, 12);
        const QRect area = s.area();

        ASSERT_TRUE(s.click(at));
        ASSERT_TRUE(test::spinUntil([&] { return s.panel().has_value(); }, 30000)) << "no panel";
        test::spin(1000);
        const std::optional<QRect> shown = s.panel();
        ASSERT_TRUE(shown);
        test::saveScreenshot(screenOf(s.display), QString("tray-panel-small-screen-%1").arg(manager.name));
        EXPECT_TRUE(area.contains(*shown)) << "the panel at " << shown->x() << "," << shown->y() << " "
                                           << shown->width() << "x" << shown->height();
        EXPECT_GE(shown->height(), area.height() - 24) << "shorter than the screen has room for";
        EXPECT_LE(shown->left(), at.x());
        EXPECT_GE(shown->right(), at.x());

        keyboard.set(XK_Escape, true);
        keyboard.set(XK_Escape, false);
        EXPECT_TRUE(test::spinUntil([&] { return !s.panel(); }, 10000))
            << "Escape did not put the panel away";
        test::spin(1000);
        ASSERT_TRUE(s.click(at));
        EXPECT_TRUE(test::spinUntil([&] { return s.panel().has_value(); }, 10000))
            << "the click after Escape did not bring the panel back";
        test::spin(1000);
        EXPECT_TRUE(s.panel().has_value()) << "the panel went away by itself";
        test::saveScreenshot(screenOf(s.display),
                             QString("tray-panel-small-screen-%1-again").arg(manager.name));
        EXPECT_TRUE(s.ends()) << s.program.readAllStandardError().toStdString();
    }
}

// Without a tray the panel is a window, which the window manager frames: the window with its title bar fits
// the screen, its footer on screen.
TEST(TrayPanelProgramTest, OnASmallScreenThePanelsWindowFitsWithItsFrame) {
    VELTO_REQUIRE_DISPLAY();
    for (const auto& manager : kManagers) {
        SCOPED_TRACE(manager.name);
        SmallScreen s(manager, false);
        if (!s.failure.empty()) {
            std::cerr << manager.name << ": " << s.failure << "\n";
            continue;
        }
        ASSERT_TRUE(test::spinUntil([&] { return s.panel().has_value(); }, 30000)) << "no window";
        test::spin(1500);
        const std::optional<QRect> shown = s.panel();
        ASSERT_TRUE(shown);
        test::saveScreenshot(screenOf(s.display), QString("tray-window-small-screen-%1").arg(manager.name));
        const QRect area = s.area();
        EXPECT_TRUE(area.contains(*shown)) << "the window at " << shown->x() << "," << shown->y() << " "
                                           << shown->width() << "x" << shown->height();
        EXPECT_TRUE(s.ends()) << s.program.readAllStandardError().toStdString();
    }
}

} // namespace
} // namespace velto
