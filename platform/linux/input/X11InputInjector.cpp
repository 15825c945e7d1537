/*
 * Turns pointer, button, key and wheel requests into XTest events on one X connection, and reads
 * the pointer, modifiers and monitors back from the same server. The constructor settles what
 * later calls rely on: the connection, the XTEST extension, whether monitors can be listed, and
 * which modifier bits mean option and control. Posted events may wait in Xlib's buffer until
 * flush. Once lost_ is set, the methods return before touching the display. The reads and the
 * destructor lock mutex_ themselves, while the posting methods take no lock.
 */
#include "platform/linux/input/X11InputInjector.h"

#include "platform/linux/input/InputBackendError.h"
#include "platform/linux/input/MacKeyMap.h"
#include "platform/linux/windows/X11Properties.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace velto {

namespace {

// A runaway scroll must not flood the server; more clicks than this in one event are dropped.
constexpr int32_t kMaximumClicksPerEvent = 64;

// The range is symmetric and its ends are ints, so the narrowing loses nothing: with a limit of
// 100, -250 becomes -100.
int clampCoordinate(int64_t v, int limit) {
    return int(std::clamp<int64_t>(v, -limit, limit));
}

} // namespace

X11InputInjector::X11InputInjector(std::shared_ptr<HotKeyProvider> hotKeys, const std::string& displayName,
                                   Tuning tuning)
    : DesktopInputInjector(std::move(hotKeys), tuning) {
    // Xlib would end the process from this thread when the server goes: stop in the usual order instead, and
    // leave the display alone from then on.
    display_ = x11::openDisplay(displayName, &lost_);
    if (!display_) {
        // An empty displayName is reported as the value of DISPLAY. The "" fallback keeps a null
        // pointer out of the string when that variable is unset.
        const char* env = std::getenv("DISPLAY");
        throw InputBackendError::displayUnavailable(displayName.empty() ? (env ? env : "") : displayName);
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
        // The destructor does not run when the constructor throws, so the connection is closed
        // here.
        XCloseDisplay(display_);
        throw InputBackendError::extensionMissing("XTEST");
    }
    // Keep posting while another client grabs the server.
    XTestGrabControl(display_, True);
    if (XRRQueryExtension(display_, &eventBase, &errorBase)) {
        int rrMajor = 0, rrMinor = 0;
        // XRRGetMonitors needs RandR 1.5: version 1.4 leaves hasMonitors_ false, and displays()
        // then reports the whole screen as one display.
        if (XRRQueryVersion(display_, &rrMajor, &rrMinor))
            hasMonitors_ = rrMajor > 1 || (rrMajor == 1 && rrMinor >= 5);
    }
    readModifierMapping();
}

X11InputInjector::~X11InputInjector() {
    std::lock_guard lock(mutex_);
    // With the server gone there is nothing held down, and nothing to close.
    if (lost_) return;
    // Keys and buttons pressed through XTest stay down after the connection closes.
    releaseEverythingLocked();
    XCloseDisplay(display_);
}

// The keymap decides which of Mod1 to Mod5 carries Alt and which Super, so the bits are looked up
// once, for currentFlags() to test. A later change of the mapping is not noticed.
void X11InputInjector::readModifierMapping() {
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map) {
        for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                // The map is a flat table with max_keypermod slots per modifier, unused ones being
                // 0. With 4 slots each, the second key of Mod1 (index 3) is at 3 * 4 + 1 = 13.
                const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
                if (code == 0) continue;
                const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
                // The index is also the bit number in a state mask: Mod1 has index 3, and 1 << 3
                // is Mod1Mask.
                if (sym == XK_Alt_L || sym == XK_Alt_R) optionMask_ |= 1u << modifier;
                if (sym == XK_Super_L || sym == XK_Super_R) controlMask_ |= 1u << modifier;
            }
        }
        XFreeModifiermap(map);
    }
    // With no Alt or Super key found, the customary bits are used, so neither mask stays empty.
    if (optionMask_ == 0) optionMask_ = Mod1Mask;
    if (controlMask_ == 0) controlMask_ = Mod4Mask;
}

std::optional<Vec2> X11InputInjector::cursorLocation() {
    std::lock_guard lock(mutex_);
    if (lost_) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    // False means the pointer is on another screen, where its coordinates would not belong to this
    // root window.
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY,
                       &mask))
        return std::nullopt;
    return Vec2{double(rootX), double(rootY)};
}

std::vector<DisplayInfo> X11InputInjector::displays() {
    std::lock_guard lock(mutex_);
    if (lost_) return {};
    std::vector<DisplayInfo> out;
    if (hasMonitors_) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            const auto& m = monitors[i];
            // The first output's id names the monitor; one without outputs gets its place in the
            // list, counted from 1.
            const uint32_t id = m.noutput > 0 ? uint32_t(m.outputs[0]) : uint32_t(i + 1);
            out.push_back({id, Rect::make(m.x, m.y, m.width, m.height), bool(m.primary)});
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    // This also ensures that out.front() below has an element.
    if (out.empty()) {
        const int screen = DefaultScreen(display_);
        out.push_back(
            {1, Rect::make(0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)), true});
    }
    // Exactly one main display: the primary monitor, else the one at the origin, else the first.
    const auto main = std::find_if(out.begin(), out.end(), [](const auto& d) { return d.isMain; });
    if (main == out.end()) {
        const auto origin = std::find_if(out.begin(), out.end(), [](const auto& d) {
            return d.bounds.contains({0, 0});
        });
        (origin != out.end() ? *origin : out.front()).isMain = true;
    } else {
        // Comparing addresses keeps just the first display marked primary, should several be.
        for (auto& d : out)
            d.isMain = &d == &*main;
    }
    return out;
}

EventFlags X11InputInjector::currentFlags() {
    std::lock_guard lock(mutex_);
    if (lost_) return {};
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    EventFlags flags;
    if (mask & ShiftMask) flags.insert(EventFlags::shift());
    if (mask & LockMask) flags.insert(EventFlags::capsLock());
    // Ctrl counts as command and Super as control, so flags read here use the same mapping as
    // posted ones.
    if (mask & ControlMask) flags.insert(EventFlags::command());
    if (mask & optionMask_) flags.insert(EventFlags::option());
    if (mask & controlMask_) flags.insert(EventFlags::control());
    return flags;
}

bool X11InputInjector::moveTo(Vec2 location) {
    if (lost_) return false;
    if (!std::isfinite(location.x) || !std::isfinite(location.y)) return false;
    // Floor puts -0.5 in pixel -1, where a plain cast would give 0. The clamp to 1e9 comes before
    // the cast because converting a double too large for int64_t is undefined; NaN was turned away
    // above, as clamp would let it through.
    const int x =
        clampCoordinate(int64_t(std::clamp(std::floor(location.x), -1e9, 1e9)), kMaximumRelativeMotion);
    const int y =
        clampCoordinate(int64_t(std::clamp(std::floor(location.y), -1e9, 1e9)), kMaximumRelativeMotion);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    return true;
}

void X11InputInjector::moveBy(int64_t dx, int64_t dy) {
    if (lost_) return;
    XTestFakeRelativeMotionEvent(display_, clampCoordinate(dx, kMaximumRelativeMotion),
                                 clampCoordinate(dy, kMaximumRelativeMotion), CurrentTime);
}

void X11InputInjector::setButton(MouseButton button, bool down) {
    if (lost_) return;
    // X numbers the buttons left 1, middle 2, right 3.
    const unsigned number = button == MouseButton::left ? 1 : button == MouseButton::right ? 3 : 2;
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
}

void X11InputInjector::setKey(uint16_t macKeyCode, bool down) {
    if (lost_) return;
    const auto sym = MacKeyMap::keysym(macKeyCode);
    if (!sym) return;
    // The lookup goes by symbol, so the key pressed is wherever the server's keymap has that
    // symbol. Zero means no key has it, and nothing is posted.
    const KeyCode code = XKeysymToKeycode(display_, KeySym(*sym));
    if (code == 0) return;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
}

void X11InputInjector::setMediaKey(uint16_t keyType, bool down) {
    if (lost_) return;
    const auto key = MacKeyMap::mediaKey(keyType);
    if (!key) return;
    // Only a key the server's keymap has: the desktop binds its media actions to those.
    const KeyCode code = XKeysymToKeycode(display_, KeySym(key->keysym));
    if (code == 0) return;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
}

bool X11InputInjector::typesKeysym(unsigned long keysym) {
    if (lost_) return false;
    return XKeysymToKeycode(display_, KeySym(keysym)) != 0;
}

void X11InputInjector::click(unsigned button, int32_t count) {
    if (lost_) return;
    // Only the upper end needs a limit, since a count of zero or less skips the loop.
    count = std::min(count, kMaximumClicksPerEvent);
    for (int32_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
}

void X11InputInjector::wheelClicks(int32_t vertical, int32_t horizontal) {
    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
    if (vertical > 0) click(4, vertical);
    // Negating INT32_MIN would overflow, so INT32_MAX stands in; click() cuts either down to its
    // maximum.
    if (vertical < 0) click(5, vertical == INT32_MIN ? INT32_MAX : -vertical);
    if (horizontal > 0) click(6, horizontal);
    if (horizontal < 0) click(7, horizontal == INT32_MIN ? INT32_MAX : -horizontal);
}

// Core X buttons know only whole clicks, so what does not fill a step is carried to the next
// event. If the step were 120, two events of 80 would give no click with 80 left, then one click
// with 40 left. Division truncates towards zero, so scrolling up and down behave alike.
void X11InputInjector::wheel(int32_t vertical, int32_t horizontal) {
    int32_t clicks[2] = {0, 0};
    const int32_t amounts[2] = {vertical, horizontal};
    for (int axis = 0; axis < 2; ++axis) {
        const int64_t total = int64_t(wheelResidue_[axis]) + amounts[axis];
        clicks[axis] = int32_t(std::clamp<int64_t>(total / kWheelStep, INT32_MIN + 1, INT32_MAX));
        wheelResidue_[axis] = int32_t(total % kWheelStep);
    }
    wheelClicks(clicks[0], clicks[1]);
}

void X11InputInjector::wheelGestureBegan() {
    // A remainder from the previous gesture would make the first click of this one come early, or
    // late after a change of direction.
    wheelResidue_[0] = wheelResidue_[1] = 0;
}

void X11InputInjector::flush() {
    if (lost_) return;
    // XFlush sends the buffered events without waiting for the server to handle them.
    XFlush(display_);
}

} // namespace velto
