/*
 * Reads and changes other applications' windows over an X connection of its own, in frames that
 * include the window manager's decorations. Reads fetch window and root properties afresh; changes
 * are client messages to the root window, which the window manager carries out later or not at
 * all. Methods that use the connection take mutex_, and the Locked helpers expect it held, since
 * the mutex is not recursive. setSize() and setPosition() undo the conversion from client area to
 * outer frame that frame() makes, using the same extents.
 */
#include "platform/linux/windows/EwmhDesktopWindows.h"

#include "platform/linux/windows/X11Properties.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <cmath>

namespace velto {

using x11::cardinals;

namespace {

constexpr long kSourcePager = 2; // requests on the user's behalf, which window managers honour
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;

// Rectangles that only touch count as disjoint and give the null rectangle, not one of zero width.
// (0, 0, 100, 100) and (50, 20, 100, 100) give (50, 20, 50, 80), as x, y, width and height.
Rect intersection(const Rect& a, const Rect& b) {
    const double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
    const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
    if (x1 <= x0 || y1 <= y0) return Rect::null();
    return Rect::make(x0, y0, x1 - x0, y1 - y0);
}

// Rounds halves away from zero, so 12.5 gives 13. NaN and infinities give 0 and other values are
// cut to a million either way, because lround has no defined result for values a long cannot hold.
long whole(double v) {
    return std::isfinite(v) ? std::lround(std::clamp(v, -1e6, 1e6)) : 0;
}

} // namespace

EwmhDesktopWindows::EwmhDesktopWindows(const std::string& displayName) {
    display_ = x11::openDisplay(displayName);
    // Window IDs come from callers and may be stale by the time they are used; Xlib's default
    // error handler would end the process over that.
    if (display_) XSetErrorHandler(x11::ignoreErrors);
}

EwmhDesktopWindows::~EwmhDesktopWindows() {
    if (display_) XCloseDisplay(display_);
}

std::vector<unsigned long> EwmhDesktopWindows::atomsLocked(WindowID window, const char* property) {
    return cardinals(display_, Window(window), property, XA_ATOM);
}

// Prefers the active window when it belongs to the process, and otherwise walks the stacking list
// from the top. A window without _NET_WM_PID belongs to no process here.
std::optional<DesktopWindows::WindowID> EwmhDesktopWindows::focusedWindow(int32_t processID) {
    std::lock_guard lock(mutex_);
    if (!display_) return std::nullopt;
    const Window root = DefaultRootWindow(display_);
    auto ownedBy = [&](unsigned long window) {
        const auto pid = cardinals(display_, Window(window), "_NET_WM_PID", XA_CARDINAL);
        return !pid.empty() && int64_t(pid[0]) == processID;
    };
    const auto active = cardinals(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] != 0 && ownedBy(active[0])) return active[0];
    // Bottom to top: the last of the process's windows is the one it had in front.
    const auto stacking = cardinals(display_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
        if (ownedBy(*it)) return *it;
    return std::nullopt;
}

// Narrows processIDs to those that own a window, the active window's owner first and the rest by
// their topmost window. If the stacking list runs 7, 9, 7 from the bottom by process and a window
// of 9 is active, the result is 9, 7.
std::vector<int32_t> EwmhDesktopWindows::windowOwners(const std::vector<int32_t>& processIDs) {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> owners;
    if (!display_ || processIDs.empty()) return owners;
    const Window root = DefaultRootWindow(display_);
    // Keeps only an owner's first appearance. The active window normally comes up again in the
    // stacking list, and must not list its owner twice or move it.
    auto note = [&](unsigned long window) {
        const auto pid = cardinals(display_, Window(window), "_NET_WM_PID", XA_CARDINAL);
        if (pid.empty()) return;
        const auto owner = int32_t(pid[0]);
        if (std::find(processIDs.begin(), processIDs.end(), owner) != processIDs.end() &&
            std::find(owners.begin(), owners.end(), owner) == owners.end())
            owners.push_back(owner);
    };
    const auto active = cardinals(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] != 0) note(active[0]);
    const auto stacking = cardinals(display_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
        note(*it);
    return owners;
}

// EWMH orders the values left, right, top, bottom, which is also the order of the fields filled
// here. A window with fewer than four values counts as undecorated.
EwmhDesktopWindows::Extents EwmhDesktopWindows::extentsLocked(WindowID window) {
    const auto values = cardinals(display_, Window(window), "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (values.size() < 4) return {};
    return {long(values[0]), long(values[1]), long(values[2]), long(values[3])};
}

// The outer frame in root coordinates, or nothing when the window is gone. A client area of 798 by
// 569 at (101, 80) with extents left 1, right 1, top 30, bottom 1 gives a frame of 800 by 600 at
// (100, 50).
std::optional<Rect> EwmhDesktopWindows::frame(WindowID window) {
    std::lock_guard lock(mutex_);
    if (!display_) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, Window(window), &attributes)) return std::nullopt;
    // The position in the attributes is relative to the parent, which is often the window
    // manager's own frame window, so the client area's origin is translated to the root instead.
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, Window(window), DefaultRootWindow(display_), 0, 0, &x, &y, &child))
        return std::nullopt;
    const Extents e = extentsLocked(window);
    return Rect::make(double(x - e.left), double(y - e.top), double(attributes.width + e.left + e.right),
                      double(attributes.height + e.top + e.bottom));
}

// Lists the primary monitor first, which mainScreen() relies on, and the others in the order the
// server gives them. With a display the list is never empty.
std::vector<DesktopWindows::Screen> EwmhDesktopWindows::screensLocked() {
    std::vector<Screen> out;
    if (!display_) return out;
    const Window root = DefaultRootWindow(display_);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
        const Rect frame = Rect::make(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height);
        if (monitors[i].primary)
            out.insert(out.begin(), {frame, frame});
        else
            out.push_back({frame, frame});
    }
    if (monitors) XRRFreeMonitors(monitors);
    // With no monitor reported, the whole X screen serves as the only one.
    if (out.empty()) {
        const int screen = DefaultScreen(display_);
        const Rect frame = Rect::make(0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen));
        out.push_back({frame, frame});
    }
    // The work area of the current desktop leaves out panels and docks.
    const auto current = cardinals(display_, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    const auto areas = cardinals(display_, root, "_NET_WORKAREA", XA_CARDINAL);
    const size_t desktop = current.empty() ? 0 : size_t(current[0]);
    // _NET_WORKAREA holds four numbers per desktop. Desktop 2 needs at least 12 of them and uses
    // indexes 8 to 11; with a shorter list visibleFrame stays equal to the full frame.
    if (areas.size() >= (desktop + 1) * 4) {
        const auto* a = &areas[desktop * 4];
        // The origin goes through long so that a negative coordinate keeps its sign instead of
        // becoming a huge unsigned number.
        const Rect workArea = Rect::make(double(long(a[0])), double(long(a[1])), double(a[2]), double(a[3]));
        for (auto& s : out) {
            // The work area spans all monitors at once, so each takes its own part. With two 1920
            // by 1080 monitors side by side and a work area of 3840 by 1050 at (0, 30), the right
            // one gets 1920 by 1050 at (1920, 30). A monitor wholly outside it keeps its full
            // frame.
            const Rect visible = intersection(s.frame, workArea);
            if (!visible.isNull()) s.visibleFrame = visible;
        }
    }
    return out;
}

std::vector<DesktopWindows::Screen> EwmhDesktopWindows::screens() {
    std::lock_guard lock(mutex_);
    return screensLocked();
}

std::optional<DesktopWindows::Screen> EwmhDesktopWindows::mainScreen() {
    std::lock_guard lock(mutex_);
    const auto list = screensLocked();
    if (list.empty()) return std::nullopt;
    return list.front();
}

// Bits 8 to 11 of the first word say which of x, y, width and height count, so setSize() and
// setPosition() can pass zeros for the pair they leave alone. With static gravity (10) in the low
// byte and the source (2) from bit 12, setSize() sends 0x2C0A.
void EwmhDesktopWindows::moveResizeLocked(WindowID window, long flags, long x, long y, long width,
                                          long height) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(display_, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    // Static gravity: x and y place the client area itself, not its frame.
    event.xclient.data.l[0] = StaticGravity | flags | (kSourcePager << 12);
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
}

// One message can carry two states, so both maximised directions change together. second may be
// null and is then sent as 0, meaning no second state.
void EwmhDesktopWindows::sendStateLocked(WindowID window, long action, const char* first,
                                         const char* second) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = action;
    event.xclient.data.l[1] = long(XInternAtom(display_, first, False));
    event.xclient.data.l[2] = second ? long(XInternAtom(display_, second, False)) : 0;
    event.xclient.data.l[3] = kSourcePager;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
}

void EwmhDesktopWindows::setSize(WindowID window, Size2 size) {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    // A maximised window keeps its size whatever it is asked; a tile takes it out of that state.
    const auto states = atomsLocked(window, "_NET_WM_STATE");
    const Atom vertical = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horizontal = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    if (std::find(states.begin(), states.end(), vertical) != states.end() ||
        std::find(states.begin(), states.end(), horizontal) != states.end())
        sendStateLocked(window, kStateRemove, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    const Extents e = extentsLocked(window);
    // The frame's size less its decorations: 800 by 600 with extents 1, 1, 30, 1 asks for a client
    // area of 798 by 569. The floor of 1 is there because X has no windows of zero size.
    const long width = std::max(1L, whole(size.width) - e.left - e.right);
    const long height = std::max(1L, whole(size.height) - e.top - e.bottom);
    moveResizeLocked(window, (1L << 10) | (1L << 11), 0, 0, width, height);
}

void EwmhDesktopWindows::setPosition(WindowID window, Vec2 topLeft) {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    const Extents e = extentsLocked(window);
    // Static gravity places the client area, so the decorations are added to the frame's corner:
    // (100, 50) with left 1 and top 30 is sent as (101, 80).
    moveResizeLocked(window, (1L << 8) | (1L << 9), whole(topLeft.x) + e.left, whole(topLeft.y) + e.top, 0,
                     0);
}

// Gives nothing when the window is gone. The attribute call tells that case apart from a window
// with no states set, which is simply not full screen.
std::optional<bool> EwmhDesktopWindows::isFullScreen(WindowID window) {
    std::lock_guard lock(mutex_);
    if (!display_) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, Window(window), &attributes)) return std::nullopt;
    const auto states = atomsLocked(window, "_NET_WM_STATE");
    const Atom fullScreen = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
    return std::find(states.begin(), states.end(), fullScreen) != states.end();
}

// True means that the request was sent for an existing window. The window manager acts on it
// afterwards, so isFullScreen() may still give the old answer right after this.
bool EwmhDesktopWindows::setFullScreen(WindowID window, bool fullScreen) {
    std::lock_guard lock(mutex_);
    if (!display_) return false;
    XWindowAttributes attributes{};
    // A window that has gone cannot be changed.
    if (!XGetWindowAttributes(display_, Window(window), &attributes)) return false;
    sendStateLocked(window, fullScreen ? kStateAdd : kStateRemove, "_NET_WM_STATE_FULLSCREEN", nullptr);
    return true;
}

} // namespace velto
