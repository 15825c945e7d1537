#include "VeltoCore/pointer/AimStabiliser.h"

#include <cmath>

namespace velto {

AimStabiliser::AimStabiliser(double radius, double innerGain, double curve)
    : radius_(radius)
    , innerGain_(innerGain)
    , curve_(curve) {}

Vec2 AimStabiliser::stabilise(double x, double y) {
    if (!anchorX_ || !anchorY_ || !(radius_ > 0)) {
        anchorX_ = x;
        anchorY_ = y;
        return {x, y};
    }
    const Vec2 anchor{*anchorX_, *anchorY_};
    const Vec2 offset = Vec2{x, y} - anchor;
    if (!(offset.x * offset.x + offset.y * offset.y > 0)) return anchor;
    const double d = offset.magnitude();
    // Inside the radius the anchor creeps; beyond it the anchor trails exactly one radius behind.
    const double k = d < radius_ ? innerGain_ * std::pow(d / radius_, curve_) : (d - radius_) / d;
    const Vec2 moved = anchor + offset * k;
    anchorX_ = moved.x;
    anchorY_ = moved.y;
    return moved;
}

void AimStabiliser::reset() {
    anchorX_.reset();
    anchorY_.reset();
}

} // namespace velto
