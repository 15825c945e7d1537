#include "VeltoCore/pointer/SubpixelAccumulator.h"

#include "VeltoCore/base/Precondition.h"

#include <cmath>

namespace velto {

SubpixelAccumulator::SubpixelAccumulator(double step)
    : step_(step) {
    precondition(step > 0, "a sub-pixel step must be positive");
}

Vec2 SubpixelAccumulator::take(Vec2 delta) {
    if (!std::isfinite(delta.x) || !std::isfinite(delta.y)) return Vec2::zero();
    const Vec2 r = delta + residual_;
    // std::round rounds halves away from zero.
    const Vec2 emitted{std::round(r.x / step_) * step_, std::round(r.y / step_) * step_};
    residual_ = r - emitted;
    return emitted;
}

} // namespace velto
