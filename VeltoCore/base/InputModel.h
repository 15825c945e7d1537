#pragma once

// Geometry and input values shared by the wire and the pointer pipeline.

#include "VeltoCore/base/OptionSet.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace velto {

struct Vec2 {
    double x = 0;
    double y = 0;

    static constexpr Vec2 zero() { return {0, 0}; }
    double magnitude() const { return std::sqrt(x * x + y * y); }
    double distance(Vec2 other) const {
        const double dx = other.x - x, dy = other.y - y;
        return std::sqrt(dx * dx + dy * dy);
    }
    constexpr Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
    constexpr Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
    constexpr Vec2 operator*(double s) const { return {x * s, y * s}; }
    friend constexpr Vec2 operator*(double s, Vec2 v) { return v * s; }
    constexpr Vec2& operator+=(Vec2 o) { return *this = *this + o; }
    constexpr Vec2& operator-=(Vec2 o) { return *this = *this - o; }
    constexpr bool operator==(const Vec2&) const = default; // IEEE comparison: -0 == +0, NaN != NaN
};

struct Size2 {
    double width = 0;
    double height = 0;
    constexpr bool operator==(const Size2&) const = default;
    // IEEE minimum-number rule: a NaN side is ignored; both NaN is not degenerate.
    bool isDegenerate() const {
        if (std::isnan(width) && std::isnan(height)) return false;
        return std::fmin(width, height) <= 0;
    }
};

// Hash of a double that treats -0 as +0, so equal values hash alike.
inline std::size_t hashDouble(double v) {
    return std::hash<double>{}(v == 0 ? 0.0 : v);
}
inline void hashCombine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

enum class MouseButton : uint8_t { left = 0, right = 1, middle = 2 };
inline constexpr std::array<MouseButton, 3> kAllMouseButtons{MouseButton::left, MouseButton::right,
                                                             MouseButton::middle};
constexpr std::optional<MouseButton> mouseButtonFromRaw(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return MouseButton(raw);
}

struct ButtonMask : OptionSet<ButtonMask, uint8_t> {
    using OptionSet::OptionSet;
    constexpr ButtonMask() = default;
    constexpr explicit ButtonMask(MouseButton b)
        : OptionSet(uint8_t(1u << uint8_t(b))) {}
    static constexpr ButtonMask left() { return fromRaw(0x01); }
    static constexpr ButtonMask right() { return fromRaw(0x02); }
    static constexpr ButtonMask middle() { return fromRaw(0x04); }
    using OptionSet::contains;
    constexpr bool contains(MouseButton b) const { return contains(ButtonMask(b)); }
};

struct ModifierMask : OptionSet<ModifierMask, uint8_t> {
    using OptionSet::OptionSet;
    static constexpr ModifierMask shift() { return fromRaw(0x01); }
    static constexpr ModifierMask control() { return fromRaw(0x02); }
    static constexpr ModifierMask option() { return fromRaw(0x04); }
    static constexpr ModifierMask command() { return fromRaw(0x08); }
    static constexpr ModifierMask capsLock() { return fromRaw(0x10); }
    static constexpr ModifierMask function() { return fromRaw(0x20); }
};

// One wrapping press count per button.
struct PressCounters {
    uint8_t left = 0;
    uint8_t right = 0;
    uint8_t middle = 0;

    constexpr uint8_t& operator[](MouseButton b) {
        return b == MouseButton::left ? left : b == MouseButton::right ? right : middle;
    }
    constexpr uint8_t operator[](MouseButton b) const {
        return b == MouseButton::left ? left : b == MouseButton::right ? right : middle;
    }
    constexpr void increment(MouseButton b) { (*this)[b] = uint8_t((*this)[b] + 1); }
    // Presses of `b` since `earlier`, 0...255.
    constexpr int advance(const PressCounters& earlier, MouseButton b) const {
        return uint8_t((*this)[b] - earlier[b]);
    }
    constexpr bool operator==(const PressCounters&) const = default;
};

// One reconciled input change.
struct InputEvent {
    struct Move {
        Vec2 delta;
        bool operator==(const Move&) const = default;
    };
    struct ButtonDown {
        MouseButton button;
        bool operator==(const ButtonDown&) const = default;
    };
    struct ButtonHeldDown {
        MouseButton button;
        bool operator==(const ButtonHeldDown&) const = default;
    };
    struct ButtonUp {
        MouseButton button;
        bool operator==(const ButtonUp&) const = default;
    };
    struct ModifiersChanged {
        ModifierMask modifiers;
        bool operator==(const ModifiersChanged&) const = default;
    };
    using Value = std::variant<Move, ButtonDown, ButtonHeldDown, ButtonUp, ModifiersChanged>;

    Value value;

    static InputEvent move(Vec2 d) { return {Move{d}}; }
    static InputEvent buttonDown(MouseButton b) { return {ButtonDown{b}}; }
    static InputEvent buttonHeldDown(MouseButton b) { return {ButtonHeldDown{b}}; }
    static InputEvent buttonUp(MouseButton b) { return {ButtonUp{b}}; }
    static InputEvent modifiersChanged(ModifierMask m) { return {ModifiersChanged{m}}; }

    // Modifier changes are posted ahead of the same frame's motion.
    bool precedesMotion() const { return std::holds_alternative<ModifiersChanged>(value); }
    bool operator==(const InputEvent&) const = default;
};

} // namespace velto

// Hashing agrees with equality: -0 hashes as +0, fields in declaration order.
template <> struct std::hash<velto::Vec2> {
    std::size_t operator()(const velto::Vec2& v) const noexcept {
        std::size_t seed = velto::hashDouble(v.x);
        velto::hashCombine(seed, velto::hashDouble(v.y));
        return seed;
    }
};
template <> struct std::hash<velto::Size2> {
    std::size_t operator()(const velto::Size2& s) const noexcept {
        std::size_t seed = velto::hashDouble(s.width);
        velto::hashCombine(seed, velto::hashDouble(s.height));
        return seed;
    }
};
template <> struct std::hash<velto::ButtonMask> {
    std::size_t operator()(velto::ButtonMask m) const noexcept { return std::hash<uint8_t>{}(m.rawValue); }
};
template <> struct std::hash<velto::ModifierMask> {
    std::size_t operator()(velto::ModifierMask m) const noexcept { return std::hash<uint8_t>{}(m.rawValue); }
};
template <> struct std::hash<velto::PressCounters> {
    std::size_t operator()(const velto::PressCounters& c) const noexcept {
        std::size_t seed = std::hash<uint8_t>{}(c.left);
        velto::hashCombine(seed, std::hash<uint8_t>{}(c.right));
        velto::hashCombine(seed, std::hash<uint8_t>{}(c.middle));
        return seed;
    }
};
template <> struct std::hash<velto::InputEvent> {
    std::size_t operator()(const velto::InputEvent& e) const noexcept {
        std::size_t seed = std::hash<std::size_t>{}(e.value.index());
        const std::size_t payload = std::visit(
            [](const auto& c) -> std::size_t {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, velto::InputEvent::Move>)
                    return std::hash<velto::Vec2>{}(c.delta);
                else if constexpr (std::is_same_v<T, velto::InputEvent::ModifiersChanged>)
                    return std::hash<velto::ModifierMask>{}(c.modifiers);
                else
                    return std::hash<velto::MouseButton>{}(c.button);
            },
            e.value);
        velto::hashCombine(seed, payload);
        return seed;
    }
};
