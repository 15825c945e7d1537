/*
 * Keeps a list of the applications that own windows on an X11 desktop and tells observers when one
 * appears, disappears or comes to the front. A watcher thread waits for changes to two root window
 * properties; rescan() then has scan() group the windows by the key from identify(), compares the
 * result with the last snapshot and swaps it in. Queries read only that snapshot, under mutex_.
 * The constructor and then the watcher alone use the X connection and identities_, so these need
 * no lock. Where both locks are needed, deliveryMutex_ comes before mutex_.
 */
#include "platform/linux/windows/EwmhWorkspace.h"

#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "platform/linux/windows/X11Properties.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cctype>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velto {

namespace {

using x11::cardinals;

// Window types of panels, docks, menus and the like: an application showing only these stays out of the task
// list.
constexpr const char* kAccessoryTypes[] = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",         "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",      "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND",
};

// tolower is undefined for most negative values, which a plain char may hold outside ASCII, hence
// the cast.
std::string lowercased(std::string text) {
    for (char& c : text)
        c = char(std::tolower((unsigned char)c));
    return text;
}

} // namespace

EwmhWorkspace::EwmhWorkspace(Options options)
    : options_(std::move(options)) {
    display_ = x11::openDisplay(options_.displayName);
    if (!display_) return;
    XSetErrorHandler(x11::ignoreErrors);
    // Selected before the first scan, so that a change made while the scan runs is still queued
    // for the watcher.
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    rescan(false);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, once all that watch() uses is set. Without the eventfd the thread could not be
    // woken to stop, so none is started and the first snapshot stays.
    if (wakeFd_ >= 0) thread_ = std::thread([this] { watch(); });
}

// The eventfd and the connection are closed only after the join, since the watcher polls both.
// This must not run inside an observer's call from the watcher, which would then wait for itself.
EwmhWorkspace::~EwmhWorkspace() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (display_) XCloseDisplay(display_);
}

std::vector<RunningApplication> EwmhWorkspace::runningApplications() {
    std::lock_guard lock(mutex_);
    return snapshot_.apps;
}

std::optional<RunningApplication> EwmhWorkspace::frontmostApplication() {
    std::lock_guard lock(mutex_);
    if (!snapshot_.frontmost) return std::nullopt;
    // The index fits only the snapshot it came with, so both are read under one lock.
    return snapshot_.apps[*snapshot_.frontmost];
}

// rescan() copies the observers before calling them, so one added during a delivery is first told
// of the next change. Nothing is reported for applications already running.
Workspace::ObserverID EwmhWorkspace::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.emplace(++lastObserver_, std::move(observer));
    return lastObserver_;
}

void EwmhWorkspace::removeObserver(ObserverID id) {
    // Waits for a delivery under way, so that a removed observer is never called again.
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

// Returns the identifier stored in the bundle, not the candidate, so that different names for one
// application end in the same ID.
std::optional<std::string> EwmhWorkspace::installedID(const std::string& candidate) {
    if (candidate.empty() || !options_.bundles) return std::nullopt;
    const auto path = options_.bundles->applicationPath(candidate);
    if (!path) return std::nullopt;
    const auto bundle = options_.bundles->open(*path);
    return bundle && bundle->identifier ? bundle->identifier : std::nullopt;
}

// Tries the window's process first, then the IDs and class names set on the window, then the class
// lookup from the options. The first one to give an ID wins.
EwmhWorkspace::Identity EwmhWorkspace::identify(unsigned long window) {
    Identity identity;
    const auto pid = cardinals(display_, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) identity.app.processID = int32_t(pid[0]);

    std::optional<std::string> id;
    if (identity.app.processID > 0 && options_.processes)
        id = options_.processes->bundleID(identity.app.processID);
    std::optional<std::string> className;
    if (!id) {
        // Order matters: the application IDs come before the window class. Class and name are each
        // tried as given and in lower case, so a class Firefox is also looked up as firefox.
        std::vector<std::string> candidates;
        for (const char* property : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"})
            if (auto named = x11::text(display_, window, property)) candidates.push_back(std::move(*named));
        XClassHint hint{};
        if (XGetClassHint(display_, window, &hint)) {
            if (hint.res_class) className = hint.res_class;
            for (const char* part : {hint.res_class, hint.res_name})
                if (part) {
                    candidates.push_back(part);
                    candidates.push_back(lowercased(part));
                }
            // Xlib allocated both strings; className and candidates hold their own copies by now.
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        for (const auto& candidate : candidates)
            if ((id = installedID(candidate))) break;
        if (!id && className && options_.windowClassApplication)
            id = options_.windowClassApplication(*className);
    }

    if (id) {
        // The prefixes keep the three kinds of key apart. Windows with the same ID share a key
        // even when their processes differ, and so form one application.
        identity.key = "app:" + *id;
        identity.app.bundleID = id;
        if (options_.bundles)
            if (const auto path = options_.bundles->applicationPath(*id))
                identity.app.localizedName =
                    DeckAppResolver(*options_.bundles).displayName(*path, options_.bundles->open(*path));
    } else {
        // An application no desktop entry describes is one per process, or one per window without a process.
        identity.key = identity.app.processID > 0 ? "pid:" + std::to_string(identity.app.processID)
                                                  : "window:" + std::to_string(window);
        identity.app.localizedName = className;
    }
    return identity;
}

// The taskbar state is tested before the type, so an ordinary window that asks to be left out of
// the task bar is not regular.
bool EwmhWorkspace::isRegular(unsigned long window) {
    for (const auto state : cardinals(display_, window, "_NET_WM_STATE", XA_ATOM))
        if (state == XInternAtom(display_, "_NET_WM_STATE_SKIP_TASKBAR", False)) return false;
    const auto types = cardinals(display_, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    // The first type the window manager knows counts; none means an ordinary window.
    for (const auto type : types) {
        for (const char* accessory : kAccessoryTypes)
            if (type == XInternAtom(display_, accessory, False)) return false;
        return true;
    }
    return true;
}

// Fills keys and apps in step, so one index serves both, with an entry per application in the
// order of its first listed window. frontmost stays empty when the active window is not in the
// client list.
EwmhWorkspace::Snapshot EwmhWorkspace::scan() {
    const Window root = DefaultRootWindow(display_);
    const auto clients = cardinals(display_, root, "_NET_CLIENT_LIST", XA_WINDOW);
    const auto active = cardinals(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);

    std::map<unsigned long, Identity> seen;
    Snapshot snapshot;
    for (const auto window : clients) {
        auto known = identities_.find(window);
        // identify() costs several round trips to the server, so its answer is kept for as long as
        // the window stays listed.
        Identity identity = known != identities_.end() ? known->second : identify(window);
        const bool regular = isRegular(window);
        const auto at = std::find(snapshot.keys.begin(), snapshot.keys.end(), identity.key);
        // Taken before push_back, which invalidates the iterator. For a new key it equals the old
        // size, which is where the new entry lands.
        std::size_t index = std::size_t(at - snapshot.keys.begin());
        if (at == snapshot.keys.end()) {
            snapshot.keys.push_back(identity.key);
            snapshot.apps.push_back(identity.app);
            snapshot.apps.back().activationPolicy = RunningApplication::ActivationPolicy::accessory;
        }
        // One regular window is enough, whatever its place among the application's windows.
        if (regular) snapshot.apps[index].activationPolicy = RunningApplication::ActivationPolicy::regular;
        if (!active.empty() && active[0] == window) snapshot.frontmost = index;
        seen.emplace(window, std::move(identity));
    }
    // seen holds just the windows listed now, so closed ones drop out of the cache.
    identities_ = std::move(seen);
    return snapshot;
}

void EwmhWorkspace::rescan(bool tell) {
    // Done before any lock is taken, so that queries do not wait for the X server's replies.
    Snapshot next = scan();
    std::vector<Change> changes;
    std::vector<Observer> observers;
    // Held until the last observer has returned, which is what removeObserver() waits for.
    std::unique_lock delivery(deliveryMutex_);
    {
        std::lock_guard lock(mutex_);
        // Compared as sets, so each kind of change is reported at most once: going from A, B to B,
        // C, D gives one launched and one terminated.
        const std::set<std::string> before(snapshot_.keys.begin(), snapshot_.keys.end());
        const std::set<std::string> after(next.keys.begin(), next.keys.end());
        if (std::any_of(after.begin(), after.end(), [&](const auto& k) { return !before.contains(k); }))
            changes.push_back(Change::launched);
        if (std::any_of(before.begin(), before.end(), [&](const auto& k) { return !after.contains(k); }))
            changes.push_back(Change::terminated);
        const auto frontKey = [](const Snapshot& s) {
            return s.frontmost ? std::optional<std::string>(s.keys[*s.frontmost]) : std::nullopt;
        };
        // Keys are compared because an index can shift between scans. When no application is in
        // front any more, nothing is reported.
        if (next.frontmost && frontKey(next) != frontKey(snapshot_)) changes.push_back(Change::activated);
        snapshot_ = std::move(next);
        // Copied so that the calls happen without mutex_: an observer can then query the
        // workspace, and finds the new snapshot.
        for (const auto& [id, observer] : observers_)
            observers.push_back(observer);
    }
    if (!tell) return;
    for (const auto change : changes)
        for (const auto& observer : observers)
            observer(change);
}

// Ends when the destructor writes to wakeFd_ or the connection breaks; after a break the last
// snapshot stays in place.
void EwmhWorkspace::watch() {
    const Atom clientList = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    const Atom activeWindow = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    for (;;) {
        bool changed = false;
        // The queue is emptied before acting, so a burst of changes leads to a single rescan.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == PropertyNotify &&
                (event.xproperty.atom == clientList || event.xproperty.atom == activeWindow))
                changed = true;
        }
        if (changed) {
            // Events that came in while the scan waited for replies are queued already: no poll sees them.
            rescan(true);
            continue;
        }
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        // A broken connection to the server: nothing more will come.
        if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
}

} // namespace velto
