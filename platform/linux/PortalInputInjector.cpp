/*
 * Turns pointer, button, key and wheel input into calls on a remote desktop portal session. The
 * portal's state, granted devices and stream decide what is possible: aiming needs a stream, and
 * posting needs the pointer device. State changes arrive through the portal's observer, which
 * drops held input whenever the session is not started and then passes the news to the access
 * observer. Held input is guarded by one mutex and the access observer by another.
 */
#include "platform/linux/PortalInputInjector.h"

#include "platform/linux/MacKeyMap.h"
#include "platform/linux/dbus/PortalRemoteDesktop.h"

#include <algorithm>
#include <cmath>
#include <linux/input-event-codes.h>

namespace velto {

PortalInputInjector::PortalInputInjector(std::shared_ptr<HotKeyProvider> hotKeys,
                                         std::shared_ptr<PortalRemoteDesktop> portal, Tuning tuning)
    : DesktopInputInjector(std::move(hotKeys), tuning)
    , portal_(std::move(portal)) {
    // The callback holds a bare this, so the destructor has to take it back. The state it is
    // handed is ignored; portalChanged asks the portal again.
    portal_->setObserver([this](PortalRemoteDesktop::State) { portalChanged(); });
}

PortalInputInjector::~PortalInputInjector() {
    // Cleared before the mutex is taken, since portalChanged locks the same one.
    portal_->setObserver(nullptr);
    std::lock_guard lock(mutex_);
    // Has to happen here: portal_ is already destroyed by the time the base class destructor runs.
    releaseEverythingLocked();
}

void PortalInputInjector::portalChanged() {
    if (portal_->state() != PortalRemoteDesktop::State::started) {
        // The desktop let go of whatever the session held; so does the bookkeeping here, or the next session
        // would start with keys it believes are down.
        std::lock_guard lock(mutex_);
        releaseEverythingLocked();
        // Otherwise the next wheelGestureEnded would finish a scroll that the new session never
        // saw begin.
        scrolling_ = false;
    }
    std::function<void()> observer;
    {
        std::lock_guard lock(observerMutex_);
        // Copied under the lock but called outside it, so the observer can itself call
        // setAccessObserver without deadlock.
        observer = observer_;
    }
    if (observer) observer();
}

bool PortalInputInjector::canPost() const {
    // Looks at the pointer bit alone: a session granted only a keyboard counts as unable to post.
    return (portal_->devices() & PortalRemoteDesktop::kPointer) != 0;
}

std::vector<DisplayInfo> PortalInputInjector::displays() {
    const auto stream = portal_->stream();
    if (!stream) return {};
    return {DisplayInfo{stream->node, Rect::make(stream->x, stream->y, stream->width, stream->height), true}};
}

EventFlags PortalInputInjector::currentFlags() {
    std::lock_guard lock(mutex_);
    return heldModifiersLocked();
}

std::string PortalInputInjector::accessProblem() const {
    using State = PortalRemoteDesktop::State;
    switch (portal_->state()) {
    case State::started:
        return canPost() ? std::string() : "The desktop allowed no pointer to Velto.";
    case State::starting:
        return "Waiting for you to allow remote control in the desktop\u2019s dialog.";
    case State::refused:
        return "Remote control was not allowed in the desktop\u2019s dialog.";
    case State::closed:
        return "The desktop ended Velto\u2019s remote control session.";
    case State::unavailable:
        return "The desktop portal offers no remote control.";
    }
    return {};
}

bool PortalInputInjector::canRequestAccess() const {
    const auto state = portal_->state();
    return state == PortalRemoteDesktop::State::refused || state == PortalRemoteDesktop::State::closed;
}

void PortalInputInjector::requestAccess() {
    portal_->start();
}

void PortalInputInjector::setAccessObserver(std::function<void()> observer) {
    std::lock_guard lock(observerMutex_);
    observer_ = std::move(observer);
}

bool PortalInputInjector::aimAt(Vec2 fraction) {
    const auto stream = portal_->stream();
    if (!stream || std::isnan(fraction.x) || std::isnan(fraction.y)) return false;
    // Scaled to size minus one so that 1.0 lands on the last pixel: at width 1920, 0.5 gives 959.5
    // and 1.0 gives 1919. NaN is refused above because clamp would let it through.
    const double x = std::clamp(fraction.x, 0.0, 1.0) * (stream->width - 1);
    const double y = std::clamp(fraction.y, 0.0, 1.0) * (stream->height - 1);
    portal_->pointerMotionAbsolute(stream->node, x, y);
    return true;
}

void PortalInputInjector::moveBy(int64_t dx, int64_t dy) {
    portal_->pointerMotion(double(dx), double(dy));
}

void PortalInputInjector::setButton(MouseButton button, bool down) {
    const int32_t code = button == MouseButton::left    ? BTN_LEFT
                         : button == MouseButton::right ? BTN_RIGHT
                                                        : BTN_MIDDLE;
    portal_->pointerButton(code, down);
}

void PortalInputInjector::setKey(uint16_t macKeyCode, bool down) {
    // A key without an evdev code is dropped on press and release alike.
    if (const auto code = MacKeyMap::evdevCode(macKeyCode)) portal_->keyboardKeycode(*code, down);
}

void PortalInputInjector::setMediaKey(uint16_t keyType, bool down) {
    if (const auto key = MacKeyMap::mediaKey(keyType)) portal_->keyboardKeycode(key->evdevCode, down);
}

void PortalInputInjector::wheel(int32_t vertical, int32_t horizontal) {
    // Positive scrolls down and right on the portal's axes; up and left here.
    const double scale = kScrollPerDetent / kWheelStep;
    // A movement of kWheelStep becomes kScrollPerDetent with its sign turned. The last argument
    // stays false until wheelGestureEnded closes the gesture.
    portal_->pointerAxis(-double(horizontal) * scale, -double(vertical) * scale, false);
    scrolling_ = true;
}

void PortalInputInjector::wheelClicks(int32_t vertical, int32_t horizontal) {
    // Axis 0 is vertical and 1 horizontal. Clicks leave scrolling_ alone, so they need no closing
    // call.
    if (vertical != 0) portal_->pointerAxisDiscrete(0, -vertical);
    if (horizontal != 0) portal_->pointerAxisDiscrete(1, -horizontal);
}

void PortalInputInjector::wheelGestureEnded() {
    // Only wheel() opens a gesture, so a second end, or one after clicks alone, sends nothing.
    if (!scrolling_) return;
    scrolling_ = false;
    portal_->pointerAxis(0, 0, true);
}

} // namespace velto
