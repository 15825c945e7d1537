/*
 * Turns mouse, scroll, key, pinch and swipe events into calls such as setButton(), wheel() and
 * setKey(). post() is the way in: it takes mutex_, settles, picks a handler by the event's type
 * and flushes once at the end. Modifiers go through latch_, whose changes apply() sends as key
 * presses and releases, while pointerFlags_ holds the set to go back to after a keystroke or a
 * zoom. Wheel fractions are carried from one event to the next.
 */
#include "platform/linux/input/DesktopInputInjector.h"

#include "platform/linux/input/MacKeyMap.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace velto {

namespace {

// Takes out the whole part and leaves the fraction for the next event: 2.75 returns 2 and leaves
// 0.75, -1.5 returns -1 and leaves -0.5.
int32_t takeWhole(double& residue) {
    constexpr double limit = std::numeric_limits<int32_t>::max();
    const double whole = std::clamp(std::trunc(residue), -limit, limit);
    residue -= whole;
    // A residue that cannot shrink below a step (huge or non-finite input) is dropped.
    if (!(std::fabs(residue) < 1)) residue = 0;
    return int32_t(whole);
}

MouseButton buttonOf(const MouseEvent& e) {
    switch (e.type) {
    case MouseEventType::leftMouseDown:
    case MouseEventType::leftMouseUp:
        return MouseButton::left;
    case MouseEventType::rightMouseDown:
    case MouseEventType::rightMouseUp:
        return MouseButton::right;
    default:
        return e.button;
    }
}

} // namespace

DesktopInputInjector::DesktopInputInjector(std::shared_ptr<HotKeyProvider> hotKeys, Tuning tuning)
    : shortcuts_(std::move(hotKeys))
    , tuning_(tuning) {
    // Both tunings are used as divisors later. Written as !(x > 0), the test also catches NaN,
    // which x <= 0 would let through.
    if (!(tuning_.pixelsPerWheelStep > 0)) tuning_.pixelsPerWheelStep = Tuning{}.pixelsPerWheelStep;
    if (!(tuning_.magnificationPerWheelStep > 0))
        tuning_.magnificationPerWheelStep = Tuning{}.magnificationPerWheelStep;
}

uint64_t DesktopInputInjector::uptimeNanoseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

std::optional<SystemShortcut::Identifier> DesktopInputInjector::shortcutFor(const DockSwipeEvent& event) {
    using Id = SystemShortcut::Identifier;
    // A swipe counts once it has ended, by the sign of its progress: horizontal at 0.3 gives
    // moveRightSpace, vertical at -0.3 gives missionControl. Zero and NaN have no direction, so
    // they give nothing.
    if (event.phase != GesturePhase::ended || !(event.progress != 0) || std::isnan(event.progress))
        return std::nullopt;
    const bool positive = event.progress > 0;
    if (event.axis == SwipeAxis::horizontal) return positive ? Id::moveRightSpace : Id::moveLeftSpace;
    return positive ? Id::applicationWindows : Id::missionControl;
}

void DesktopInputInjector::post(const InjectedEvent& event) {
    std::lock_guard lock(mutex_);
    settleLocked();
    // Without keys, what is made of keys is not posted either: a pinch without its Ctrl would reach the app
    // as a plain scroll.
    const bool keys = canPostKeys();
    // Branch order matters: mouse and scroll events are matched before the check for keys, the
    // other types after it. A return in here leaves just the lambda, so flush() still runs.
    std::visit(
        [this, keys](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MouseEvent>)
                postMouse(e, keys);
            else if constexpr (std::is_same_v<T, ScrollEvent>)
                postScroll(e);
            else if (!keys)
                return;
            else if constexpr (std::is_same_v<T, MagnifyEvent>)
                postMagnify(e);
            else if constexpr (std::is_same_v<T, DockSwipeEvent>)
                postDockSwipe(e);
            else if constexpr (std::is_same_v<T, KeyEvent>)
                postKey(e);
            else if constexpr (std::is_same_v<T, SystemDefinedEvent>)
                postSystemDefined(e);
            else
                postFlags(e);
        },
        event);
    flush();
}

bool DesktopInputInjector::canPostMediaKey(uint16_t keyType) {
    const auto key = MacKeyMap::mediaKey(keyType);
    if (!key || !canPostKeys()) return false;
    std::lock_guard lock(mutex_);
    settleLocked();
    return typesKeysym(key->keysym);
}

void DesktopInputInjector::apply(const std::vector<ModifierLatch::Change>& changes) {
    for (const auto& c : changes)
        setKey(c.macKeyCode, c.down);
}

void DesktopInputInjector::postMouse(const MouseEvent& e, bool keys) {
    // Modifiers that cannot be pressed are not counted as held either.
    if (keys) apply(latch_.transitionTo(e.flags));
    pointerFlags_ = latch_.held();
    if (isMotion(e.type)) {
        // An absolute location is tried first, then an aim, then a relative delta; the next is
        // used when the one before is absent or its call returns false.
        if (e.location && moveTo(*e.location)) return;
        if (e.aim && aimAt(*e.aim)) return;
        if (e.delta && (e.delta->x != 0 || e.delta->y != 0)) moveBy(e.delta->x, e.delta->y);
        return;
    }
    // The pointer moves before the button changes, so that the click lands at the event's
    // location.
    if (e.location) moveTo(*e.location);
    const MouseButton button = buttonOf(e);
    const bool down = isButtonDown(e.type);
    setButton(button, down);
    if (down)
        heldButtons_.insert(ButtonMask(button));
    else
        heldButtons_.remove(ButtonMask(button));
}

// Call with mutex_ held; it takes no lock itself. Buttons go up while the modifiers are still
// down, and it does its own flush.
void DesktopInputInjector::releaseEverythingLocked() {
    for (const MouseButton b : kAllMouseButtons)
        if (heldButtons_.contains(b)) setButton(b, false);
    heldButtons_ = {};
    pointerFlags_ = {};
    apply(latch_.transitionTo({}));
    flush();
}

// Clears the records without sending any release, unlike releaseEverythingLocked(). Call with
// mutex_ held.
void DesktopInputInjector::forgetEverythingLocked() {
    heldButtons_ = {};
    pointerFlags_ = {};
    latch_ = ModifierLatch();
}

void DesktopInputInjector::postFlags(const FlagsChangedEvent& e) {
    // Flags may include modifiers held on a real keyboard; pressing those here would leave them stuck on
    // the virtual one, so this only lets go.
    apply(latch_.releaseExcept(e.flags));
    pointerFlags_ = latch_.held();
}

void DesktopInputInjector::postKey(const KeyEvent& e) {
    apply(latch_.transitionTo(e.flags));
    setKey(e.keyCode, e.keyDown);
    // A keystroke's modifiers last until its key is up.
    if (!e.keyDown) apply(latch_.transitionTo(pointerFlags_));
}

void DesktopInputInjector::postSystemDefined(const SystemDefinedEvent& e) {
    if (const auto key = e.mediaKey()) setMediaKey(key->keyType, key->down);
}

// Sends a whole press and release under `flags`, then puts back the modifiers the pointer had.
void DesktopInputInjector::typeKeystroke(uint16_t keyCode, EventFlags flags) {
    apply(latch_.transitionTo(flags));
    setKey(keyCode, true);
    setKey(keyCode, false);
    apply(latch_.transitionTo(pointerFlags_));
}

void DesktopInputInjector::postScroll(const ScrollEvent& e) {
    if (e.momentumPhase != MomentumPhase::none && coastsScrolls()) return;
    if (e.scrollPhase == GesturePhase::began || e.scrollPhase == GesturePhase::mayBegin) {
        // A fraction left over from the last gesture must not count towards a new one.
        scrollResidue_[0] = scrollResidue_[1] = 0;
        wheelGestureBegan();
    }
    const double scale =
        e.units == ScrollUnit::line ? double(kWheelStep) : double(kWheelStep) / tuning_.pixelsPerWheelStep;
    // Small movements add up here until they make a whole unit. At a scale of 0.4, three events
    // with wheel1 = 1 bring the sum to 0.4, 0.8 and 1.2: the third sends 1 and leaves 0.2.
    scrollResidue_[0] += double(e.wheel1) * scale;
    scrollResidue_[1] += e.wheelCount >= 2 ? double(e.wheel2) * scale : 0.0;
    const int32_t vertical = takeWhole(scrollResidue_[0]);
    const int32_t horizontal = takeWhole(scrollResidue_[1]);
    if (vertical != 0 || horizontal != 0) wheel(vertical, horizontal);
    if (e.scrollPhase == GesturePhase::ended || e.scrollPhase == GesturePhase::cancelled ||
        e.momentumPhase == MomentumPhase::ended)
        wheelGestureEnded();
}

void DesktopInputInjector::postMagnify(const MagnifyEvent& e) {
    if (e.phase == GesturePhase::ended || e.phase == GesturePhase::cancelled) {
        magnifyResidue_ = 0;
        return;
    }
    if (e.phase == GesturePhase::began) magnifyResidue_ = 0;
    // Counted in wheel clicks. With magnificationPerWheelStep at 0.25, a first event of 0.125
    // makes 0.5 and sends nothing; a second makes 1.0 and sends one click. Shrinking gives
    // negative steps.
    magnifyResidue_ += e.magnification / tuning_.magnificationPerWheelStep;
    const int32_t steps = takeWhole(magnifyResidue_);
    if (steps == 0) return;
    // Zoom is Ctrl+wheel, and command stands for Ctrl.
    apply(latch_.transitionTo(pointerFlags_ | EventFlags::command()));
    wheelClicks(steps, 0);
    // Let go right after the clicks, so that a plain scroll that follows is not taken as a zoom.
    apply(latch_.transitionTo(pointerFlags_));
}

void DesktopInputInjector::postDockSwipe(const DockSwipeEvent& e) {
    const auto identifier = shortcutFor(e);
    if (!identifier) return;
    // Without a hot key for the shortcut there is nothing to type, and the swipe has no effect.
    if (const auto hotKey = shortcuts_.hotKey(*identifier)) typeKeystroke(hotKey->keyCode, hotKey->flags);
}

} // namespace velto
