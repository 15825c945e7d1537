#pragma once

// Gesture values shared by the desktop and the phone.

#include "VeltoCore/base/InputModel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

enum class GestureMode : uint8_t { pointer = 1, scroll = 2, swipe = 3, pinch = 4 };
inline constexpr std::array<GestureMode, 4> kAllGestureModes{GestureMode::pointer, GestureMode::scroll,
                                                             GestureMode::swipe, GestureMode::pinch};
constexpr std::optional<GestureMode> gestureModeFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return GestureMode(raw);
}
// 0 fingers: none; 1 pointer; 2 scroll; 3 or more swipe.
constexpr std::optional<GestureMode> gestureModeForFingerCount(int fingers) {
    if (fingers <= 0) return std::nullopt;
    if (fingers == 1) return GestureMode::pointer;
    if (fingers == 2) return GestureMode::scroll;
    return GestureMode::swipe;
}
// The button a tap in this mode clicks.
constexpr MouseButton tapButton(GestureMode mode) {
    switch (mode) {
    case GestureMode::pointer:
        return MouseButton::left;
    case GestureMode::scroll:
    case GestureMode::pinch:
        return MouseButton::right;
    case GestureMode::swipe:
        return MouseButton::middle;
    }
    return MouseButton::left;
}

// The axis of a three-finger swipe; one byte 1 or 2 on the wire.
enum class SwipeAxis : uint8_t { horizontal = 1, vertical = 2 };
inline constexpr std::array<SwipeAxis, 2> kAllSwipeAxes{SwipeAxis::horizontal, SwipeAxis::vertical};
constexpr std::optional<SwipeAxis> swipeAxisFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 2) return std::nullopt;
    return SwipeAxis(raw);
}
// The part of `v` along the axis, and the part across it.
constexpr double component(SwipeAxis axis, Vec2 v) {
    return axis == SwipeAxis::vertical ? v.y : v.x;
}
constexpr double offAxisComponent(SwipeAxis axis, Vec2 v) {
    return axis == SwipeAxis::vertical ? v.x : v.y;
}

// One finger of a touch frame; the id is stable for as long as the finger touches.
struct TouchContact {
    std::intptr_t id = 0;
    Vec2 position;
    constexpr bool operator==(const TouchContact&) const = default;
};

// The sixteen tuning values of the phone's gesture classifier.
struct GestureThresholds {
    double revisionWindowSeconds = 0.067;
    double restingAgeSeconds = 0.067;
    double restingTravelPoints = 8;
    double singleTapMaximumSeconds = 0.3;
    double singleTapMaximumTravelPoints = 10;
    double multiTapMaximumSeconds = 0.25;
    double multiTapMaximumTravelPoints = 16;
    double dragWindowSeconds = 0.17;
    double dragConfirmationPoints = 6;
    double holdDragDelaySeconds = 0.7;
    double pinchLockPoints = 8;
    double pinchDominanceRatio = 1.5;
    double swipeAxisLockPoints = 14;
    double swipeAxisDominanceRatio = 2;
    double swipeFullProgressPoints = 200;
    double swipeCommitProgress = 0.25;

    static constexpr GestureThresholds measured() { return {}; }
    constexpr bool operator==(const GestureThresholds&) const = default;
};

enum class DeckFlick : uint8_t { up = 0, down = 1, left = 2, right = 3 };
inline constexpr std::array<DeckFlick, 4> kAllDeckFlicks{DeckFlick::up, DeckFlick::down, DeckFlick::left,
                                                         DeckFlick::right};
constexpr std::optional<DeckFlick> deckFlickFromRaw(uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return DeckFlick(raw);
}

struct DeckFlickRule {
    static constexpr double thresholdFactor = 0.6;
    static constexpr double releaseFactor = 0.35;
    static constexpr double abandonFactor = 2.6;
    // The flick a drag of (dx, dy) points off a key of `radius` points makes, with hysteresis once armed.
    static std::optional<DeckFlick> classify(double dx, double dy, double radius, bool armed);
};

enum class DeckGesture : uint8_t { tap = 0, longPress = 1, up = 2, down = 3, left = 4, right = 5 };
inline constexpr std::array<DeckGesture, 6> kAllDeckGestures{DeckGesture::tap,  DeckGesture::longPress,
                                                             DeckGesture::up,   DeckGesture::down,
                                                             DeckGesture::left, DeckGesture::right};
constexpr std::optional<DeckGesture> deckGestureFromRaw(uint8_t raw) {
    if (raw > 5) return std::nullopt;
    return DeckGesture(raw);
}
constexpr DeckGesture deckGesture(DeckFlick flick) {
    return DeckGesture(uint8_t(flick) + 2);
}
constexpr std::optional<DeckFlick> flick(DeckGesture g) {
    if (g == DeckGesture::tap || g == DeckGesture::longPress) return std::nullopt;
    return DeckFlick(uint8_t(g) - 2);
}
constexpr std::string_view title(DeckGesture g) {
    switch (g) {
    case DeckGesture::tap:
        return "Tap";
    case DeckGesture::longPress:
        return "Long press";
    case DeckGesture::up:
        return "Drag up";
    case DeckGesture::down:
        return "Drag down";
    case DeckGesture::left:
        return "Drag left";
    case DeckGesture::right:
        return "Drag right";
    }
    return {};
}

// Deck-action button numbers 1...4, answered with system shortcuts.
enum class JoystickCommand : uint32_t {
    spaceLeft = 1,
    spaceRight = 2,
    missionControl = 3,
    applicationWindows = 4
};
inline constexpr std::array<JoystickCommand, 4> kAllJoystickCommands{
    JoystickCommand::spaceLeft, JoystickCommand::spaceRight, JoystickCommand::missionControl,
    JoystickCommand::applicationWindows};
constexpr std::optional<JoystickCommand> joystickCommandFromRaw(uint32_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return JoystickCommand(raw);
}

} // namespace velto

template <> struct std::hash<velto::GestureThresholds> {
    std::size_t operator()(const velto::GestureThresholds& t) const noexcept {
        std::size_t seed = 0;
        for (double v :
             {t.revisionWindowSeconds, t.restingAgeSeconds, t.restingTravelPoints, t.singleTapMaximumSeconds,
              t.singleTapMaximumTravelPoints, t.multiTapMaximumSeconds, t.multiTapMaximumTravelPoints,
              t.dragWindowSeconds, t.dragConfirmationPoints, t.holdDragDelaySeconds, t.pinchLockPoints,
              t.pinchDominanceRatio, t.swipeAxisLockPoints, t.swipeAxisDominanceRatio,
              t.swipeFullProgressPoints, t.swipeCommitProgress})
            velto::hashCombine(seed, velto::hashDouble(v));
        return seed;
    }
};
template <> struct std::hash<velto::TouchContact> {
    std::size_t operator()(const velto::TouchContact& c) const noexcept {
        std::size_t seed = std::hash<std::intptr_t>{}(c.id);
        velto::hashCombine(seed, std::hash<velto::Vec2>{}(c.position));
        return seed;
    }
};
