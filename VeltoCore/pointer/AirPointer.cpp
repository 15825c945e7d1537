#include "VeltoCore/pointer/AirPointer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto {

namespace {

// Into −π...π by remainder: a loop of ±2π steps would never end on a huge or non-finite angle.
double wrapAngle(double radians) {
    return std::remainder(radians, 2 * std::numbers::pi);
}

double clampUnit(double v) {
    if (v <= 0) return 0;
    if (v > 1) return 1;
    return v;
}

} // namespace

double Quaternion::length() const {
    return std::sqrt(w * w + x * x + y * y + z * z);
}

Quaternion Quaternion::normalized() const {
    const double l = length();
    if (!(l > 1e-12)) return identity();
    return {w / l, x / l, y / l, z / l};
}

bool Quaternion::isFinite() const {
    return std::isfinite(w) && std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

AirPointer::Aim AirPointer::aim(const Quaternion& attitude, PointingAxis axis) {
    const Quaternion q = attitude.normalized();
    Quaternion v{0, 0, 0, 0};
    switch (axis) {
    case PointingAxis::topEdge:
        v.y = 1;
        break;
    case PointingAxis::bottomEdge:
        v.y = -1;
        break;
    case PointingAxis::rightEdge:
        v.x = 1;
        break;
    case PointingAxis::leftEdge:
        v.x = -1;
        break;
    }
    const Quaternion r = q.conjugate().multiplied(v.multiplied(q));
    return {std::atan2(r.y, r.x), std::asin(std::clamp(r.z, -1.0, 1.0))};
}

RelativePointing::RelativePointing(double horizontalSpan, double aspectRatio, double horizontalSign,
                                   double verticalSign, double startX, double startY)
    : horizontalSpan_(horizontalSpan)
    , aspectRatio_(aspectRatio)
    , horizontalSign_(horizontalSign)
    , verticalSign_(verticalSign)
    , x_(startX)
    , y_(startY) {}

Vec2 RelativePointing::update(const Quaternion& attitude) {
    if (!attitude.isFinite()) return {x_, y_};
    const AirPointer::Aim aim = AirPointer::aim(attitude, axis);
    if (!std::isfinite(aim.yaw) || !std::isfinite(aim.pitch)) return {x_, y_};
    if (previous_) {
        const double deltaYaw = wrapAngle(aim.yaw - previous_->yaw);
        const double deltaPitch = wrapAngle(aim.pitch - previous_->pitch);
        if (horizontalSpan_ > 0) {
            const double verticalSpan = horizontalSpan_ * std::max(aspectRatio_, 0.0001);
            x_ = clampUnit(x_ + deltaYaw * horizontalSign_ / horizontalSpan_);
            y_ = clampUnit(y_ + deltaPitch * verticalSign_ / verticalSpan);
        }
    }
    previous_ = aim;
    return {x_, y_};
}

} // namespace velto
