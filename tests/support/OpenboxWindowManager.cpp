/*
 * Runs openbox as a child process in a temporary directory of its own and judges its state through
 * properties it sets on the root window. Construction passes two gates, first the work area being
 * announced, then a probe window turning up in the client list. A failed step leaves its reason in
 * failure_ instead of throwing. Each check opens its own display connection and closes it again.
 */
#include "tests/support/OpenboxWindowManager.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace velto::test {

namespace {

// Whether the window manager has finished starting: it sets _NET_WORKAREA on the root window once it manages
// windows (_NET_SUPPORTING_WM_CHECK comes earlier).
bool managerIsUp(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A missing property still returns Success, with a count of 0, so the count decides. The read
    // stops at 4 values, so a longer list, such as 8 values for two desktops, also gives 4.
    const bool up =
        XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False),
                           0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        count == 4;
    if (data) XFree(data);
    XCloseDisplay(display);
    return up;
}

// The windows the window manager manages.
std::vector<Window> clients(Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands out 32-bit format items as an array of long, even where long has 64 bits, so
        // reading them as uint32_t would split the ids.
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        out.assign(windows, windows + count);
    }
    if (data) XFree(data);
    return out;
}

bool listed(Display* display, Window window) {
    const auto windows = clients(display);
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

} // namespace

bool takesNewWindows(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, probe);
    // Makes the server process the map request before the polling starts.
    XSync(display, False);
    const bool taken = waitUntil([&] { return listed(display, probe); }, std::chrono::seconds(2));
    XDestroyWindow(display, probe);
    XSync(display, False);
    XCloseDisplay(display);
    return taken;
}

OpenboxWindowManager::OpenboxWindowManager(const std::string& displayName)
    : displayName_(displayName) {
    const std::string openbox = findProgram("openbox");
    if (openbox.empty()) {
        failure_ = "openbox is not installed";
        return;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/velto-openbox-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure_ = "cannot make a temporary directory";
        return;
    }
    // Set only once the directory exists, as the destructor removes whatever dir_ names.
    dir_ = pattern;
    pid_ = startProcess({openbox, "--sm-disable"}, dir_ + "/openbox.log",
                        {"DISPLAY=" + displayName_, "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                         "XDG_CACHE_HOME=" + dir_ + "/cache"});
    if (pid_ <= 0) {
        pid_ = -1;
        failure_ = "openbox could not be started";
        return;
    }
    // An early exit of openbox also ends the wait, so the second managerIsUp tells success from a
    // dead process.
    if (!waitUntil([&] { return managerIsUp(displayName_) || hasEnded(pid_); }, std::chrono::seconds(15)) ||
        !managerIsUp(displayName_)) {
        failure_ = "openbox did not start: " + readWholeFile(dir_ + "/openbox.log");
        stopProcess(pid_);
        return;
    }
    // Each attempt maps a fresh probe and gives it 2 seconds, since one mapped too early may stay
    // unmanaged.
    if (!waitUntil([&] { return takesNewWindows(displayName_) || hasEnded(pid_); },
                   std::chrono::seconds(30)) ||
        hasEnded(pid_)) {
        failure_ = "openbox does not take windows on: " + readWholeFile(dir_ + "/openbox.log");
        stopProcess(pid_);
    }
}

OpenboxWindowManager::~OpenboxWindowManager() {
    // Stopped first, because the process keeps its log and home in the directory removed next.
    stopProcess(pid_);
    if (!dir_.empty()) {
        // With an error code, a failed removal is not thrown out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool OpenboxWindowManager::waitUntilEmpty() const {
    Display* display = XOpenDisplay(displayName_.c_str());
    if (!display) return false;
    const bool empty = waitUntil([&] { return clients(display).empty(); }, kWindowManagerDeadline);
    XCloseDisplay(display);
    return empty;
}

} // namespace velto::test
