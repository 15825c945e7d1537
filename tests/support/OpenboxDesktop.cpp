#include "tests/support/OpenboxDesktop.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <filesystem>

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
    const bool up =
        XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False),
                           0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        count == 4;
    if (data) XFree(data);
    XCloseDisplay(display);
    return up;
}

} // namespace

OpenboxDesktop::OpenboxDesktop(const std::string& geometry)
    : server_(std::make_unique<XvfbServer>(geometry)) {
    if (!server_->isRunning()) {
        failure_ = server_->failure();
        return;
    }
    const std::string openbox = findProgram("openbox");
    if (openbox.empty()) {
        failure_ = "openbox is not installed";
        return;
    }
    char pattern[] = "/tmp/velto-openbox-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure_ = "cannot make a temporary directory";
        return;
    }
    dir_ = pattern;
    pid_ = startProcess({openbox, "--sm-disable"}, dir_ + "/openbox.log",
                        {"DISPLAY=" + server_->displayName(), "HOME=" + dir_,
                         "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_CACHE_HOME=" + dir_ + "/cache"});
    if (pid_ <= 0) {
        pid_ = -1;
        failure_ = "openbox could not be started";
        return;
    }
    if (!waitUntil([&] { return managerIsUp(server_->displayName()) || hasEnded(pid_); },
                   std::chrono::seconds(15)) ||
        !managerIsUp(server_->displayName())) {
        failure_ = "openbox did not start: " + readWholeFile(dir_ + "/openbox.log");
        stopProcess(pid_);
    }
}

OpenboxDesktop::~OpenboxDesktop() {
    stopProcess(pid_);
    server_.reset();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

} // namespace velto::test
