#include "platform/linux/input/PortalInputInjector.h"

#include "platform/linux/dbus/PortalRemoteDesktop.h"
#include "platform/linux/input/MacKeyMap.h"

#include <algorithm>
#include <cmath>
#include <linux/input-event-codes.h>

namespace velto {

PortalInputInjector::PortalInputInjector(std::shared_ptr<HotKeyProvider> hotKeys,
                                         std::shared_ptr<PortalRemoteDesktop> portal, Tuning tuning)
    : DesktopInputInjector(std::move(hotKeys), tuning)
    , portal_(std::move(portal)) {
    portal_->setObserver([this](PortalRemoteDesktop::State) { portalChanged(); });
}

PortalInputInjector::~PortalInputInjector() {
    portal_->setObserver(nullptr);
    std::lock_guard lock(mutex_);
    settleLocked();
    releaseEverythingLocked();
}

void PortalInputInjector::portalChanged() {
    observer_.call();
}

void PortalInputInjector::settleLocked() {
    // What is held belongs to the session it was posted in. The session is read here, when posting or
    // reading what is held, rather than when the portal tells of it: it tells after a new session can already
    // be posted to, and what was pressed in between would be forgotten. A session that took over from another
    // (one with the keyboard after one without), or one after a close, holds nothing yet: its handle differs.
    std::string session = portal_->session();
    if (session == heldIn_) return;
    heldIn_ = std::move(session);
    // The desktop let go of whatever the lost session held, so nothing is released by hand (the next session
    // would get stray releases); the bookkeeping forgets it, or the next session would start with keys it
    // believes are down.
    forgetEverythingLocked();
    scrolling_ = false;
}

bool PortalInputInjector::canPost() const {
    return (portal_->devices() & PortalRemoteDesktop::kPointer) != 0;
}

bool PortalInputInjector::canPostKeys() const {
    return (portal_->devices() & PortalRemoteDesktop::kKeyboard) != 0;
}

std::vector<DisplayInfo> PortalInputInjector::displays() {
    const auto stream = portal_->stream();
    if (!stream) return {};
    return {DisplayInfo{stream->node, Rect::make(stream->x, stream->y, stream->width, stream->height), true}};
}

EventFlags PortalInputInjector::currentFlags() {
    std::lock_guard lock(mutex_);
    settleLocked();
    return heldModifiersLocked();
}

namespace {

std::string waiting(PortalRemoteDesktop::Cause cause) {
    return cause == PortalRemoteDesktop::Cause::noAnswer
               ? "The desktop\u2019s dialog has not answered. If it is not on screen, Ask Again."
               : "Waiting for you to allow remote control in the desktop\u2019s dialog.";
}

} // namespace

std::string PortalInputInjector::accessTitle() const {
    for (const auto& backend : portal_->desktopBackends())
        if (backend.ends_with(".kde")) return "Remote control permission needed";
    return "Remote desktop permission needed";
}

std::string PortalInputInjector::accessProblem() const {
    using State = PortalRemoteDesktop::State;
    using Cause = PortalRemoteDesktop::Cause;
    const Cause cause = portal_->cause();
    switch (portal_->state()) {
    case State::started:
        // Keys, shortcuts and swipes need the keyboard; the pointer alone still moves and clicks, also
        // while the user is asked again.
        if (portal_->devices() & PortalRemoteDesktop::kKeyboard) return {};
        if (portal_->askingAgain()) return waiting(cause);
        return "The desktop allowed Velto the pointer but not the keyboard, so keys, shortcuts and "
               "swipes do nothing. Ask Again and allow the keyboard too.";
    case State::starting:
        return waiting(cause);
    case State::refused:
        return cause == Cause::noPointer ? "The desktop allowed Velto no pointer. Ask Again and turn on "
                                           "\u201cAllow remote interaction\u201d in its dialog."
                                         : "Remote control was not allowed in the desktop\u2019s dialog.";
    case State::closed:
        return cause == Cause::portalStopped
                   ? "The desktop portal stopped, which ended Velto\u2019s remote control session."
                   : "The desktop ended Velto\u2019s remote control session.";
    case State::unavailable:
        return cause == Cause::noAnswer
                   ? "The desktop portal did not answer. Velto asks again when it starts, or Ask Again now."
                   : "The desktop portal offers no remote control.";
    }
    return {};
}

bool PortalInputInjector::canRequestAccess() const {
    using State = PortalRemoteDesktop::State;
    const State state = portal_->state();
    const bool noAnswer = portal_->cause() == PortalRemoteDesktop::Cause::noAnswer;
    switch (state) {
    case State::started:
        return !(portal_->devices() & PortalRemoteDesktop::kKeyboard) &&
               (!portal_->askingAgain() || noAnswer);
    case State::refused:
    case State::closed:
        return true;
    case State::starting:
    case State::unavailable:
        return noAnswer;
    }
    return false;
}

void PortalInputInjector::requestAccess() {
    portal_->start();
}

void PortalInputInjector::setAccessObserver(std::function<void()> observer) {
    observer_.set(std::move(observer));
}

bool PortalInputInjector::aimAt(Vec2 fraction) {
    const auto stream = portal_->stream();
    if (!stream || std::isnan(fraction.x) || std::isnan(fraction.y)) return false;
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
    if (const auto code = MacKeyMap::evdevCode(macKeyCode)) portal_->keyboardKeycode(*code, down);
}

void PortalInputInjector::setMediaKey(uint16_t keyType, bool down) {
    if (const auto key = MacKeyMap::mediaKey(keyType)) portal_->keyboardKeycode(key->evdevCode, down);
}

void PortalInputInjector::wheel(int32_t vertical, int32_t horizontal) {
    // Positive scrolls down and right on the portal's axes; up and left here.
    const double scale = kScrollPerDetent / kWheelStep;
    portal_->pointerAxis(-double(horizontal) * scale, -double(vertical) * scale, false);
    scrolling_ = true;
}

void PortalInputInjector::wheelClicks(int32_t vertical, int32_t horizontal) {
    if (vertical != 0) portal_->pointerAxisDiscrete(0, -vertical);
    if (horizontal != 0) portal_->pointerAxisDiscrete(1, -horizontal);
}

void PortalInputInjector::wheelGestureEnded() {
    if (!scrolling_) return;
    scrolling_ = false;
    portal_->pointerAxis(0, 0, true);
}

} // namespace velto
