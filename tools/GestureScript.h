#pragma once

// A short scripted touch performance for the simulated phone: each step becomes pointer frames, gesture
// boundaries, clicks or scroll frames at the streaming rate.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/wire/GestureTypes.h"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace velto {

struct GestureScript {
    // One finger moving by `by` points over `duration`.
    struct Move {
        Vec2 by;
        Duration duration{};
        bool operator==(const Move&) const = default;
    };
    // A press and a release, one frame each.
    struct Click {
        MouseButton button = MouseButton::left;
        bool operator==(const Click&) const = default;
    };
    // Button held while moving by `by` over `duration`, released in one more frame.
    struct Drag {
        Vec2 by;
        Duration duration{};
        bool operator==(const Drag&) const = default;
    };
    // Two-finger scroll by `by` over `duration`.
    struct Scroll {
        Vec2 by;
        Duration duration{};
        bool operator==(const Scroll&) const = default;
    };
    // Nothing sent for `duration` (heartbeats go on).
    struct Pause {
        Duration duration{};
        bool operator==(const Pause&) const = default;
    };
    // Three-finger swipe along `axis` to `progress` pages (positive leftwards or downwards) over `duration`.
    struct Swipe {
        SwipeAxis axis = SwipeAxis::horizontal;
        double progress = 0;
        Duration duration{};
        bool operator==(const Swipe&) const = default;
    };
    using Step = std::variant<Move, Click, Drag, Scroll, Pause, Swipe>;

    std::vector<Step> steps;

    // A square of moves, a click, a drag and a scroll down and up: about three seconds.
    static GestureScript demo();
    // The demo, then a three-finger swipe of a whole page: the desktop's workspace shortcut.
    static GestureScript tour();
    // "demo", "tour", "tap" (one left click) or "hold" (a drag that holds the button for a minute, crawling);
    // none for an unknown name.
    static std::optional<GestureScript> named(std::string_view name);

    // Frames of one timed step: its duration at the rate, rounded, at least one.
    static std::size_t framesFor(Duration duration, double framesPerSecond);
    // What the script sends at `framesPerSecond`: a move's frames; a click's two (press, release); a drag's
    // frames with the button held plus one release; a scroll's scroll frames.
    std::size_t pointerFrameCount(double framesPerSecond) const;
    std::size_t scrollFrameCount(double framesPerSecond) const;

    bool operator==(const GestureScript&) const = default;
};

} // namespace velto
