#pragma once

// The glide after the fingers lift: a velocity that decays exponentially and pays out whole points.

#include "VeltoCore/base/InputModel.h"

#include <optional>

namespace velto {

struct MomentumModel {
    double decayPerSecond; // the fraction of velocity left after one second, strictly between 0 and 1
    double stopSpeed;      // points per second below which momentum stops, above 0
    Vec2 velocity;
    bool active = false;
    Vec2 remainder; // the fraction of motion not yet emitted

    // Anything outside the ranges above is a programming error.
    MomentumModel(double decayPerSecond, double stopSpeed);

    // Starts gliding when `velocity` is fast enough; a non-finite velocity never glides.
    void launch(Vec2 velocity);
    // The whole points of the next `seconds`; none when inactive or once the glide has slowed below the stop
    // speed (which ends it).
    std::optional<Vec2> tick(double seconds);
    void stop();

    bool operator==(const MomentumModel&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::MomentumModel> {
    std::size_t operator()(const velto::MomentumModel& m) const noexcept {
        std::size_t seed = velto::hashDouble(m.decayPerSecond);
        velto::hashCombine(seed, velto::hashDouble(m.stopSpeed));
        velto::hashCombine(seed, std::hash<velto::Vec2>{}(m.velocity));
        velto::hashCombine(seed, std::hash<bool>{}(m.active));
        velto::hashCombine(seed, std::hash<velto::Vec2>{}(m.remainder));
        return seed;
    }
};
