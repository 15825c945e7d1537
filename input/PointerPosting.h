#pragma once

// What a link session needs of the sink its pointer input goes to.

#include "VeltoCore/base/InputModel.h"
#include "input/InputInjector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace velto {

class PointerPosting {
public:
    // The last absolute aim and how long ago it happened.
    struct AimSnapshot {
        Vec2 point;
        uint64_t ageNanoseconds = 0;
        bool operator==(const AimSnapshot&) const = default;
    };

    virtual ~PointerPosting() = default;

    // Where the sink posts; the session's gesture posters and system shortcuts post there too.
    virtual std::shared_ptr<InputInjector> eventSource() const = 0;
    // True while any button or modifier is held.
    virtual bool isHoldingAnything() = 0;
    // A pointer gesture starts: resynchronise with the real cursor and the displays, drop sub-pixel residue.
    virtual void gestureBegan() = 0;
    // A pointer gesture ended or was cancelled: drop sub-pixel residue.
    virtual void gestureEnded() = 0;
    // A relative move in points; a zero delta does nothing.
    virtual void move(Vec2 delta) = 0;
    // Absolute pointing in unit coordinates of the main display.
    virtual void warp(double fractionX, double fractionY) = 0;
    virtual void apply(const InputEvent& event) = 0;
    // Each event in order through the single-event form.
    virtual void applyAll(std::span<const InputEvent> events) {
        for (const auto& e : events)
            apply(e);
    }
    // Lets go of every held button and modifier.
    virtual void releaseAll() = 0;
    // Forgets the absolute aim once it is old.
    virtual void aimIdleCheck() = 0;
    virtual std::optional<AimSnapshot> aimSnapshot() = 0;
};

} // namespace velto
