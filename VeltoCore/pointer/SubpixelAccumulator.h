#pragma once

// Hands out whole steps of motion and keeps the fraction for the next delta.

#include "VeltoCore/base/InputModel.h"

namespace velto {

class SubpixelAccumulator {
public:
    // step > 0 is the caller's promise.
    explicit SubpixelAccumulator(double step = 1.0);

    // Whole steps of delta + residual; a non-finite delta yields zero and leaves the residual alone.
    Vec2 take(Vec2 delta);
    void reset() { residual_ = Vec2::zero(); }

    double step() const { return step_; }
    Vec2 residual() const { return residual_; }

    bool operator==(const SubpixelAccumulator&) const = default;

private:
    double step_;
    Vec2 residual_;
};

} // namespace velto

template <> struct std::hash<velto::SubpixelAccumulator> {
    std::size_t operator()(const velto::SubpixelAccumulator& a) const noexcept {
        std::size_t seed = velto::hashDouble(a.step());
        velto::hashCombine(seed, std::hash<velto::Vec2>{}(a.residual()));
        return seed;
    }
};
