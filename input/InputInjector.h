#pragma once

// The system's input-event sink: the raw pointer, scroll, gesture and keyboard events the posters build,
// and what they need to know about the cursor and the displays.
//
// Events keep the Mac's vocabulary (event type numbers, virtual key codes, flag bits, scroll and gesture
// phases) so every poster stays platform-free; each backend maps them onto what its desktop can do.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/base/OptionSet.h"
#include "VeltoCore/base/Rect.h"
#include "VeltoCore/wire/GestureTypes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto {

// Modifier flag bits as events carry them.
struct EventFlags : OptionSet<EventFlags, uint64_t> {
    using OptionSet::OptionSet;
    static constexpr EventFlags capsLock() { return fromRaw(0x10000); }
    static constexpr EventFlags shift() { return fromRaw(0x20000); }
    static constexpr EventFlags control() { return fromRaw(0x40000); }
    static constexpr EventFlags option() { return fromRaw(0x80000); }
    static constexpr EventFlags command() { return fromRaw(0x100000); }
    static constexpr EventFlags function() { return fromRaw(0x800000); }
};

// Mouse event types by their system numbers.
enum class MouseEventType : uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

constexpr bool isMotion(MouseEventType t) {
    return t == MouseEventType::mouseMoved || t == MouseEventType::leftMouseDragged ||
           t == MouseEventType::rightMouseDragged || t == MouseEventType::otherMouseDragged;
}
constexpr bool isButtonDown(MouseEventType t) {
    return t == MouseEventType::leftMouseDown || t == MouseEventType::rightMouseDown ||
           t == MouseEventType::otherMouseDown;
}
constexpr bool isButtonUp(MouseEventType t) {
    return t == MouseEventType::leftMouseUp || t == MouseEventType::rightMouseUp ||
           t == MouseEventType::otherMouseUp;
}

// Whole-point motion carried in the delta fields of a mouse event.
struct MouseDelta {
    int64_t x = 0;
    int64_t y = 0;
    constexpr bool operator==(const MouseDelta&) const = default;
};

// A move, drag, button down or button up.
struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    MouseButton button = MouseButton::left;
    // Where the pointer is after the event, in global display points. Absent: the delta moves it.
    std::optional<Vec2> location;
    // For an absolute aim: the same place as fractions (0...1) of the main display's width and height, for a
    // backend that can place the pointer only on an absolute axis.
    std::optional<Vec2> aim;
    // The delta fields; absent when the event carries no whole-point motion.
    std::optional<MouseDelta> delta;
    // The click state field (click count); absent when not set.
    std::optional<int64_t> clickState;
    EventFlags flags;
    uint64_t timestampNanoseconds = 0;
    bool operator==(const MouseEvent&) const = default;
};

// The modifier state changed with no key or button involved.
struct FlagsChangedEvent {
    EventFlags flags;
    uint64_t timestampNanoseconds = 0;
    bool operator==(const FlagsChangedEvent&) const = default;
};

// Phase of a scroll, magnify or dock-swipe gesture, by the system's bit values.
enum class GesturePhase : uint8_t {
    none = 0,
    began = 1,
    changed = 2,
    ended = 4,
    cancelled = 8,
    mayBegin = 128
};

// Phase of scroll momentum after the fingers lift.
enum class MomentumPhase : uint8_t { none = 0, began = 1, continued = 2, ended = 3 };

enum class ScrollUnit : uint8_t { pixel = 0, line = 1 };

// A scroll-wheel event. Axis 1 is vertical (positive scrolls up), axis 2 horizontal (positive scrolls left).
struct ScrollEvent {
    ScrollUnit units = ScrollUnit::pixel;
    int32_t wheelCount = 1;
    int32_t wheel1 = 0; // in `units`
    int32_t wheel2 = 0;
    bool continuous = false;     // a trackpad-style precise scroll
    int64_t pointDeltaAxis1 = 0; // point deltas of a continuous scroll
    int64_t pointDeltaAxis2 = 0;
    GesturePhase scrollPhase = GesturePhase::none;
    MomentumPhase momentumPhase = MomentumPhase::none;
    uint64_t timestampNanoseconds = 0;
    bool operator==(const ScrollEvent&) const = default;
};

// One step of a pinch: the magnification change since the previous event (positive zooms in).
struct MagnifyEvent {
    double magnification = 0;
    GesturePhase phase = GesturePhase::none;
    uint64_t timestampNanoseconds = 0;
    bool operator==(const MagnifyEvent&) const = default;
};

// A three-finger swipe between Spaces (horizontal) or into Mission Control and App Exposé (vertical).
// The axis code is the axis's raw value. Progress is in pages: positive is leftwards or downwards; ±1 is
// one whole page.
struct DockSwipeEvent {
    SwipeAxis axis = SwipeAxis::horizontal;
    double progress = 0;
    GesturePhase phase = GesturePhase::none;
    uint64_t timestampNanoseconds = 0;
    bool operator==(const DockSwipeEvent&) const = default;
};

// A key going down or up, by the Mac's virtual key code.
struct KeyEvent {
    uint16_t keyCode = 0;
    bool keyDown = true;
    EventFlags flags;
    uint64_t timestampNanoseconds = 0;
    bool operator==(const KeyEvent&) const = default;
};

// A system-defined event. Subtype 8 carries a media key: data1 holds the auxiliary-control key type in bits
// 16 to 31 (16 play/pause, 17 next, 18 previous, 7 mute) and 0xA00 for the key going down or 0xB00 for it
// coming up.
struct SystemDefinedEvent {
    static constexpr int16_t kMediaKeySubtype = 8;
    static constexpr int64_t kKeyDown = 0xA00;
    static constexpr int64_t kKeyUp = 0xB00;

    int16_t subtype = kMediaKeySubtype;
    uint64_t modifierFlags = 0;
    int64_t data1 = 0;
    int64_t data2 = -1;
    uint64_t timestampNanoseconds = 0;

    // The media key's type and whether it goes down; none for another subtype or state.
    struct MediaKey {
        uint16_t keyType;
        bool down;
    };
    std::optional<MediaKey> mediaKey() const {
        if (subtype != kMediaKeySubtype) return std::nullopt;
        const int64_t state = data1 & 0xFF00;
        if (state != kKeyDown && state != kKeyUp) return std::nullopt;
        return MediaKey{uint16_t((data1 >> 16) & 0xFFFF), state == kKeyDown};
    }
    bool operator==(const SystemDefinedEvent&) const = default;
};

using InjectedEvent = std::variant<MouseEvent, FlagsChangedEvent, ScrollEvent, MagnifyEvent, DockSwipeEvent,
                                   KeyEvent, SystemDefinedEvent>;

// One active display.
struct DisplayInfo {
    uint32_t id = 0;
    Rect bounds;
    bool isMain = false;
    bool operator==(const DisplayInfo&) const = default;
};

// Posts input events into the desktop. Every operation may be called from any thread.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Whether posted events can take effect at all.
    virtual bool canPost() const = 0;
    // Posts one event; an event the backend cannot express is dropped silently.
    virtual void post(const InjectedEvent& event) = 0;
    // Whether keys can be typed, where posting works at all: a desktop may grant the pointer alone. Without
    // them key events, shortcuts and media keys go nowhere, and so does what a backend makes of keys.
    virtual bool canPostKeys() const { return canPost(); }
    // Whether a media key (by the system's auxiliary-control key type) would be typed; a backend that cannot
    // tell answers canPostKeys().
    virtual bool canPostMediaKey(uint16_t /*keyType*/) { return canPostKeys(); }
    // The real cursor location in global display points, or none when it cannot be read.
    virtual std::optional<Vec2> cursorLocation() = 0;
    // The active displays; empty when they cannot be read.
    virtual std::vector<DisplayInfo> displays() = 0;
    // The modifier flags the desktop currently sees held, from every keyboard.
    virtual EventFlags currentFlags() = 0;
    // The clock posted events are stamped with: monotonic nanoseconds.
    virtual uint64_t uptimeNanoseconds() const = 0;

    // Why nothing can be posted (or, where only part of it can, what cannot), as a sentence for the user;
    // empty while posting works or no cause is known.
    virtual std::string accessProblem() const { return {}; }
    // The permission card's title in the words of what the desktop shows the user (its consent dialog's);
    // empty for the general title.
    virtual std::string accessTitle() const { return {}; }
    // Whether asking the user (again) can give access, and the asking itself; its answer comes later.
    virtual bool canRequestAccess() const { return false; }
    virtual void requestAccess() {}
    // Called, from any thread, whenever canPost() may have changed. One observer; empty removes it.
    virtual void setAccessObserver(std::function<void()>) {}

    // The main display's bounds: the display marked main, else the first; none without displays.
    std::optional<Rect> mainDisplayBounds() {
        const auto list = displays();
        for (const auto& d : list)
            if (d.isMain) return d.bounds;
        if (list.empty()) return std::nullopt;
        return list.front().bounds;
    }
    // The union of the active displays' bounds; the null rectangle without displays.
    Rect displayUnion() {
        Rect u = Rect::null();
        for (const auto& d : displays())
            u = u.unionWith(d.bounds);
        return u;
    }
};

} // namespace velto
