#pragma once

// The modifier keys a backend holds down on its virtual keyboard so that posted events carry their flags:
// command → Ctrl, control → Super, option → Alt, shift → Shift. Caps lock and fn are never posted.

#include "input/InputInjector.h"

#include <cstdint>
#include <vector>

namespace velto {

class ModifierLatch {
public:
    struct Change {
        uint16_t macKeyCode;
        bool down;
        bool operator==(const Change&) const = default;
    };

    // The key presses and releases that make the held modifiers equal the postable part of `flags`:
    // releases first, then presses.
    std::vector<Change> transitionTo(EventFlags flags);
    // Only releases: whatever `flags` lacks is let go, nothing new is pressed.
    std::vector<Change> releaseExcept(EventFlags flags);
    EventFlags held() const { return held_; }

    static EventFlags postable(EventFlags flags);

private:
    EventFlags held_;
};

} // namespace velto
