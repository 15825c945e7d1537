/*
 * Finds which processes run an app and whether they show a window, and asks the window manager to
 * iconify, close or activate those windows. Each request rereads the client list through
 * clients(), matches windows to processes by _NET_WM_PID, then iconifies them or sends a message
 * to the root window. mutex_ guards the X connection, so clients() and sendToRoot() are called
 * with it held. Under Wayland no front app is named, activation is refused, and a running process
 * counts as launched.
 */
#include "platform/linux/windows/EwmhDesktopApplications.h"

#include "platform/linux/windows/X11Properties.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <set>

namespace velto {

namespace {

// A window manager's pager or task bar: the source that EWMH requests from a desktop tool carry.
constexpr long kPagerSource = 2;

} // namespace

EwmhDesktopApplications::EwmhDesktopApplications(Options options)
    : options_(std::move(options)) {
    display_ = x11::openDisplay(options_.displayName);
    // The handler is process-wide. Xlib's default one ends the process on a protocol error, which
    // a window closing between the list read and the next request is enough to cause.
    if (display_) XSetErrorHandler(x11::ignoreErrors);
}

EwmhDesktopApplications::~EwmhDesktopApplications() {
    if (display_) XCloseDisplay(display_);
}

// The caller holds mutex_. A window without _NET_WM_PID keeps process ID 0, so the callers that
// collect process IDs test for a positive one.
std::vector<EwmhDesktopApplications::Client> EwmhDesktopApplications::clients() {
    std::vector<Client> out;
    if (!display_) return out;
    const Window root = DefaultRootWindow(display_);
    const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    const Atom desktop = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    for (const auto window : x11::cardinals(display_, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        Client client{window};
        const auto pid = x11::cardinals(display_, window, "_NET_WM_PID", XA_CARDINAL);
        if (!pid.empty()) client.processID = int32_t(pid[0]);
        // A window may list several types; one dock or desktop entry among them is enough to mark
        // it.
        for (const auto type : x11::cardinals(display_, window, "_NET_WM_WINDOW_TYPE", XA_ATOM))
            client.furniture = client.furniture || type == dock || type == desktop;
        out.push_back(client);
    }
    return out;
}

// The caller holds mutex_ and has a display. The message only enters Xlib's output buffer, so the
// caller flushes after its last one.
void EwmhDesktopApplications::sendToRoot(unsigned long window, const char* message,
                                         std::array<long, 3> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, message, False);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i)
        event.xclient.data.l[i] = data[i];
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

std::optional<std::string> EwmhDesktopApplications::windowControlUnavailable() {
    return options_.wayland ? std::optional<std::string>(kWaylandWindows) : std::nullopt;
}

std::optional<std::string> EwmhDesktopApplications::frontmostBundleID() {
    // XWayland's active window is not the app in front.
    if (!options_.workspace || options_.wayland) return std::nullopt;
    const auto front = options_.workspace->frontmostApplication();
    return front ? front->bundleID : std::nullopt;
}

// Joins two sources: the processes found for the bundle ID, then workspace applications whose
// process is not in the list yet. With processes 10 and 20 and a window on 20 only, X11 gives 10
// as not launched and 20 as launched.
std::vector<DesktopApplications::Instance> EwmhDesktopApplications::running(const std::string& bundleID) {
    std::set<int32_t> showing;
    {
        std::lock_guard lock(mutex_);
        for (const auto& client : clients())
            if (client.processID > 0) showing.insert(client.processID);
    }
    std::vector<Instance> out;
    // Under Wayland a native app's windows cannot be seen: a running process counts as launched.
    if (options_.processes)
        for (const auto pid : options_.processes->processIDs(bundleID))
            out.push_back({pid, options_.wayland || showing.contains(pid)});
    // An app known only by its window (its class or application id) runs while that window is there.
    if (options_.workspace)
        for (const auto& app : options_.workspace->runningApplications())
            if (app.bundleID == bundleID && app.processID > 0 &&
                std::none_of(out.begin(), out.end(),
                             [&](const Instance& i) { return i.processID == app.processID; }))
                out.push_back({app.processID, true});
    return out;
}

void EwmhDesktopApplications::hide(int32_t processID) {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    for (const auto& client : clients())
        if (client.processID == processID && !client.furniture)
            XIconifyWindow(display_, client.window, DefaultScreen(display_));
    // Without the flush the requests could wait in Xlib's buffer until a later call on this
    // connection.
    XFlush(display_);
}

bool EwmhDesktopApplications::terminate(int32_t processID) {
    // Windows without a known process carry ID 0, so letting 0 through would ask all of them to
    // close.
    if (processID <= 0) return false;
    std::lock_guard lock(mutex_);
    bool asked = false;
    for (const auto& client : clients())
        if (client.processID == processID) {
            // _NET_CLOSE_WINDOW takes the time first and the source second, the reverse of
            // _NET_ACTIVE_WINDOW in activate().
            sendToRoot(client.window, "_NET_CLOSE_WINDOW", {CurrentTime, kPagerSource, 0});
            asked = true;
        }
    if (display_) XFlush(display_);
    return asked;
}

// Spares the front app by the process IDs of its bundle, and also by the active window and its
// process, which still works when the workspace names no app.
void EwmhDesktopApplications::hideOthers() {
    std::set<int32_t> keep;
    if (const auto front = frontmostBundleID(); front && options_.processes)
        for (const auto pid : options_.processes->processIDs(*front))
            keep.insert(pid);
    std::lock_guard lock(mutex_);
    if (!display_) return;
    const auto active =
        x11::cardinals(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    const auto all = clients();
    for (const auto& client : all)
        if (!active.empty() && client.window == active[0] && client.processID > 0)
            keep.insert(client.processID);
    for (const auto& client : all) {
        // The window itself is compared too, because an active window with process ID 0 adds
        // nothing to keep.
        const bool front = keep.contains(client.processID) || (!active.empty() && client.window == active[0]);
        if (!front && !client.furniture) XIconifyWindow(display_, client.window, DefaultScreen(display_));
    }
    XFlush(display_);
}

bool EwmhDesktopApplications::activate(const std::string& bundleID) {
    // GIO's launch brings a running app forward through the desktop itself.
    if (options_.wayland) return false;
    std::vector<int32_t> pids;
    for (const auto& instance : running(bundleID))
        pids.push_back(instance.processID);
    // running() locks mutex_ itself and the mutex is not recursive, so it is locked here only
    // after that call.
    std::lock_guard lock(mutex_);
    for (const auto& client : clients())
        if (!client.furniture && std::find(pids.begin(), pids.end(), client.processID) != pids.end()) {
            sendToRoot(client.window, "_NET_ACTIVE_WINDOW", {kPagerSource, CurrentTime, 0});
            XFlush(display_);
            return true;
        }
    return false;
}

} // namespace velto
