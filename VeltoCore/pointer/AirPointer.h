#pragma once

// Pointing by the phone's attitude in space: the aim of one of its edges, and relative pointing from it.

#include "VeltoCore/base/InputModel.h"

#include <cstdint>
#include <optional>

namespace velto {

struct Quaternion {
    double w = 1;
    double x = 0;
    double y = 0;
    double z = 0;

    static constexpr Quaternion identity() { return {1, 0, 0, 0}; }

    double length() const;
    // The identity when the length is too small to divide by.
    Quaternion normalized() const;
    constexpr Quaternion conjugate() const { return {w, -x, -y, -z}; }
    // Hamilton product this ⊗ other.
    constexpr Quaternion multiplied(const Quaternion& b) const {
        const Quaternion& a = *this;
        return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.x * b.w + a.w * b.x + a.z * b.y - a.y * b.z,
                a.y * b.w - a.z * b.x + a.w * b.y + a.x * b.z, a.z * b.w + a.y * b.x - a.x * b.y + a.w * b.z};
    }
    bool isFinite() const;

    constexpr bool operator==(const Quaternion&) const = default;
};

struct AirPointer {
    struct Aim {
        double yaw = 0;   // radians
        double pitch = 0; // radians
        constexpr bool operator==(const Aim&) const = default;
    };

    // The edge of the phone that points at the screen.
    enum class PointingAxis : uint8_t { topEdge, bottomEdge, rightEdge, leftEdge };

    static Aim aim(const Quaternion& attitude, PointingAxis axis);
};

class RelativePointing {
public:
    RelativePointing(double horizontalSpan, double aspectRatio, double horizontalSign, double verticalSign,
                     double startX, double startY);

    // The position in the unit square after the attitude changed; a non-finite attitude changes nothing.
    Vec2 update(const Quaternion& attitude);
    // The next update only takes a new reference aim.
    void suspend() { previous_.reset(); }
    void recentre() { x_ = y_ = 0.5; }

    AirPointer::PointingAxis axis = AirPointer::PointingAxis::topEdge;

    double horizontalSpan() const { return horizontalSpan_; }
    double aspectRatio() const { return aspectRatio_; }
    double horizontalSign() const { return horizontalSign_; }
    double verticalSign() const { return verticalSign_; }
    double x() const { return x_; }
    double y() const { return y_; }
    std::optional<AirPointer::Aim> previous() const { return previous_; }

private:
    double horizontalSpan_;
    double aspectRatio_;
    double horizontalSign_;
    double verticalSign_;
    double x_;
    double y_;
    std::optional<AirPointer::Aim> previous_;
};

} // namespace velto
