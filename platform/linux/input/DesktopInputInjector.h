#pragma once

// What the Linux backends share: turning the Mac-shaped events into pointer motion, buttons, keys and
// wheel clicks. X11 has no gesture events, so a pinch becomes Ctrl+wheel zoom steps and a committed
// three-finger swipe becomes the desktop's own workspace or overview shortcut: both need keys.

#include "input/HotKeyProvider.h"
#include "input/InputInjector.h"
#include "input/SystemShortcut.h"
#include "platform/linux/input/ModifierLatch.h"

#include <memory>
#include <mutex>

namespace velto {

class DesktopInputInjector : public InputInjector {
public:
    struct Tuning {
        double pixelsPerWheelStep = 40;         // pixel scrolling that makes one wheel detent
        double magnificationPerWheelStep = 0.1; // pinch that makes one zoom step
    };
    static constexpr int32_t kWheelStep =
        120; // wheel motion per detent, in the kernel's high-resolution units

    void post(const InjectedEvent& event) final;
    // A key with a media keysym that the backend can type, where it can type keys.
    bool canPostMediaKey(uint16_t keyType) final;
    uint64_t uptimeNanoseconds() const override;

    // The system action a committed dock swipe stands for: one Space towards the side the content moves
    // (progress is positive leftwards), Mission Control upwards, the application's windows downwards.
    static std::optional<SystemShortcut::Identifier> shortcutFor(const DockSwipeEvent& event);

protected:
    DesktopInputInjector(std::shared_ptr<HotKeyProvider> hotKeys, Tuning tuning);

    // The primitives, always called with `mutex_` held.
    // Moves the pointer to a location; false when the backend can only move relatively.
    virtual bool moveTo(Vec2 location) = 0;
    // Places the pointer at fractions (0...1) of the display on an absolute axis; false without one.
    virtual bool aimAt(Vec2) { return false; }
    virtual void moveBy(int64_t dx, int64_t dy) = 0;
    virtual void setButton(MouseButton button, bool down) = 0;
    // A key by its Mac virtual key code; a key the backend cannot type is skipped.
    virtual void setKey(uint16_t macKeyCode, bool down) = 0;
    // A media key by the system's auxiliary-control key type; a key the backend cannot type is skipped.
    virtual void setMediaKey(uint16_t keyType, bool down) = 0;
    // Whether setMediaKey types the key with this keysym.
    virtual bool typesKeysym(unsigned long) { return true; }
    // Smooth wheel motion in 1/120 detents; vertical positive scrolls up, horizontal positive scrolls left.
    virtual void wheel(int32_t vertical, int32_t horizontal) = 0;
    // Whole wheel clicks, leaving any partial detent of `wheel` as it is.
    virtual void wheelClicks(int32_t vertical, int32_t horizontal) = 0;
    // A new scroll gesture starts: a partial detent of the previous one is dropped.
    virtual void wheelGestureBegan() {}
    // The fingers lifted, or the momentum after them ran out.
    virtual void wheelGestureEnded() {}
    // Whether the desktop lets a finished finger scroll coast by itself, so that the momentum posted after
    // the fingers lift would coast it twice: then none is posted.
    virtual bool coastsScrolls() const { return false; }
    // Sends what the primitives queued.
    virtual void flush() {}

    EventFlags heldModifiersLocked() const { return latch_.held(); }
    // Whether a button or modifier this backend pressed is down.
    bool holdsAnythingLocked() const { return !heldButtons_.isEmpty() || !latch_.held().isEmpty(); }
    // Lets go of every button and modifier this backend pressed; for destructors, whose keys would
    // otherwise stay down on the virtual devices.
    void releaseEverythingLocked();
    // Forgets every button and modifier as held without posting anything: for when the device they were
    // pressed on is gone and took them with it.
    void forgetEverythingLocked();
    // Runs first whenever `mutex_` is taken to post or to read what is held.
    virtual void settleLocked() {}

    mutable std::mutex mutex_;

private:
    void postMouse(const MouseEvent& e, bool keys);
    void postScroll(const ScrollEvent& e);
    void postMagnify(const MagnifyEvent& e);
    void postDockSwipe(const DockSwipeEvent& e);
    void postKey(const KeyEvent& e);
    void postFlags(const FlagsChangedEvent& e);
    void postSystemDefined(const SystemDefinedEvent& e);
    void apply(const std::vector<ModifierLatch::Change>& changes);
    void typeKeystroke(uint16_t keyCode, EventFlags flags);

    SystemShortcut shortcuts_;
    Tuning tuning_;
    ModifierLatch latch_;
    EventFlags pointerFlags_; // the modifiers pointer events hold between events
    ButtonMask heldButtons_;
    double scrollResidue_[2] = {0, 0};
    double magnifyResidue_ = 0;
};

} // namespace velto
