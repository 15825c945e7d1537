#include "input/MomentumModel.h"

#include "VeltoCore/base/Precondition.h"

#include <cmath>

namespace velto {

MomentumModel::MomentumModel(double decayPerSecond, double stopSpeed)
    : decayPerSecond(decayPerSecond)
    , stopSpeed(stopSpeed) {
    precondition(decayPerSecond > 0 && decayPerSecond < 1,
                 "momentum decay must lie strictly between 0 and 1");
    precondition(stopSpeed > 0, "momentum stop speed must be positive");
}

void MomentumModel::launch(Vec2 v) {
    // An infinite velocity would glide in infinite steps.
    if (std::isfinite(v.x) && std::isfinite(v.y) && v.magnitude() >= stopSpeed) {
        velocity = v;
        remainder = Vec2::zero();
        active = true;
    } else {
        active = false;
    }
}

std::optional<Vec2> MomentumModel::tick(double seconds) {
    if (!active) return std::nullopt;
    velocity = velocity * std::pow(decayPerSecond, seconds);
    if (!(velocity.magnitude() >= stopSpeed)) {
        active = false;
        return std::nullopt;
    }
    const Vec2 step = velocity * seconds + remainder;
    const Vec2 out{std::round(step.x), std::round(step.y)};
    remainder = step - out;
    return out;
}

void MomentumModel::stop() {
    velocity = Vec2::zero();
    remainder = Vec2::zero();
    active = false;
}

} // namespace velto
