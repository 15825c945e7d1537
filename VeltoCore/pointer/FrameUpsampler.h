#pragma once

// Spreads the motion of a frame that arrives after a long gap over the next display ticks.

#include "VeltoCore/base/InputModel.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace velto {

class FrameUpsampler {
public:
    struct Pending {
        double dueSeconds = 0;
        Vec2 delta;
        bool operator==(const Pending&) const = default;
    };

    static constexpr double slowFrameGapSeconds = 0.012; // a gap at least this long makes a frame slow
    static constexpr std::size_t sparseDeltaCount = 5;   // fewer deltas than this make it sparse
    static constexpr double subStepSeconds = 1.0 / 120.0;
    // A sparse frame queues at most its last three deltas, and every offer empties the queue first.
    static constexpr std::size_t capacity = sparseDeltaCount - 2;

    FrameUpsampler() = default;

    // The motion to post now for a frame's deltas arriving at `atSeconds`; the rest is queued.
    std::optional<Vec2> offer(std::span<const Vec2> deltas, double atSeconds);
    std::optional<Vec2> dueStep(double atSeconds);
    std::optional<Vec2> drain();
    void reset();
    bool isHoldingMotion() const { return count_ > 0; }

    std::span<const Pending> queue() const { return {queue_.data(), count_}; }
    std::optional<double> lastFrameSeconds() const { return lastFrameSeconds_; }

    bool operator==(const FrameUpsampler& other) const;

private:
    void push(double due, Vec2 delta);

    std::array<Pending, capacity> queue_{};
    std::size_t count_ = 0;
    std::optional<double> lastFrameSeconds_;
};

} // namespace velto
