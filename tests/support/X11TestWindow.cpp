/*
 * Opens an override-redirect window on an X connection of its own and turns the button, key and
 * motion events that reach it into SeenEvent records. The constructor connects, maps the window
 * and waits for the map, so callers check isReady() before they use the rest. Events are read off
 * the connection's single queue: what one collect() or drain() has returned is gone for the next.
 * pointerState() asks the server instead and leaves that queue alone.
 */
#include "tests/support/X11TestWindow.h"

#include <cstdint>
#include <poll.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
// clang-format on

namespace velto::test {

X11TestWindow::X11TestWindow(const std::string& displayName, Options options) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // StructureNotifyMask brings the MapNotify that waitForMap() looks for; without it the wait
    // would run to its deadline.
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    if (options.keys) attributes.event_mask |= KeyPressMask | KeyReleaseMask;
    if (options.drags) attributes.event_mask |= ButtonMotionMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, unsigned(options.width),
                            unsigned(options.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XFlush(display_);
    mapped_ = waitForMap();
    // The server refuses the focus to a window that is not viewable yet, so this comes after the
    // wait for the map.
    if (options.keys) XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

X11TestWindow::~X11TestWindow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

X11TestWindow::PointerState X11TestWindow::pointerState() const {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XSync(display_, False);
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {{double(x), double(y)}, mask};
}

Vec2 X11TestWindow::pointer() const {
    return pointerState().at;
}

std::vector<SeenEvent> X11TestWindow::collect(size_t count, std::chrono::milliseconds timeout) {
    std::vector<SeenEvent> seen;
    size_t counted = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (counted < count) {
        // Events Xlib has already read into its queue do not wake a poll on the socket, so the
        // queue is checked first. XPending also flushes requests still in the output buffer.
        if (!XPending(display_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
            continue;
        }
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == ButtonPress || e.type == ButtonRelease) {
            seen.push_back({e.type, e.xbutton.button, e.xbutton.x, e.xbutton.y, e.xbutton.state});
            ++counted;
        } else if (e.type == KeyPress || e.type == KeyRelease) {
            // Group 0 and level 0 give the key's unshifted keysym: Shift+A is recorded as the
            // keysym of a, with Shift showing in the state.
            seen.push_back({e.type, unsigned(XkbKeycodeToKeysym(display_, KeyCode(e.xkey.keycode), 0, 0)), 0,
                            0, e.xkey.state});
            ++counted;
        } else if (e.type == MotionNotify) {
            // With a count of 2, a press, three motions and a release come back as five records.
            seen.push_back({e.type, 0, e.xmotion.x, e.xmotion.y, e.xmotion.state});
        }
    }
    return seen;
}

std::vector<SeenEvent> X11TestWindow::drain() {
    // The count cannot be reached, so this takes the full 150 ms even when nothing arrives.
    return collect(SIZE_MAX, std::chrono::milliseconds(150));
}

bool X11TestWindow::waitForMap() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!XPending(display_)) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        XEvent e;
        // Events ahead of the MapNotify are dropped here and do not show up in a later collect().
        XNextEvent(display_, &e);
        if (e.type == MapNotify) return true;
    }
    return false;
}

} // namespace velto::test
