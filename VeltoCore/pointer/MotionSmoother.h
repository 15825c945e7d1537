#pragma once

// Keeps a motion debt: moves after a stall, in a burst or too large are paid out over the display ticks.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/pointer/DropoutPredictor.h"

#include <optional>

namespace velto {

class MotionSmoother {
public:
    struct Decision {
        enum class Kind : uint8_t {
            inject,
            deferredToGlideByStall,
            deferredToGlideByBurst,
            deferredToGlideByCap
        };
        Kind kind = Kind::inject;
        Vec2 delta; // only for inject

        static Decision inject(Vec2 d) { return {Kind::inject, d}; }
        static Decision deferredToGlideByStall() { return {Kind::deferredToGlideByStall, {}}; }
        static Decision deferredToGlideByBurst() { return {Kind::deferredToGlideByBurst, {}}; }
        static Decision deferredToGlideByCap() { return {Kind::deferredToGlideByCap, {}}; }

        std::optional<Vec2> injected() const {
            if (kind != Kind::inject) return std::nullopt;
            return delta;
        }
        bool wasDeferred() const { return kind != Kind::inject; }
        bool operator==(const Decision&) const = default;
    };

    static constexpr double stallGapSeconds = 0.025;
    static constexpr double burstWindowSeconds = 0.004;
    static constexpr double debtCapPoints = 90;
    static constexpr double glideFraction = 0.38;
    static constexpr double glideFloorPoints = 12;
    static constexpr double glideCeilingPoints = 90;
    static constexpr double glideMinimumPoints = 0.5;

    MotionSmoother() = default;

    Decision movement(Vec2 delta, double atSeconds);
    // A frame that brought no motion still counts as an arrival.
    void frameArrived(double atSeconds);
    // One display tick: predicted motion through a dropout, or a slice of the debt.
    std::optional<Vec2> tick(double atSeconds);
    void gestureBegan();
    // The debt still owed, for the caller to post as a last move.
    std::optional<Vec2> gestureFinished(bool cancelled);
    std::optional<DropoutPredictor::Episode> drainPredictionEpisode() {
        return predictor_.drainFinishedEpisode();
    }
    double outstandingDebtPoints() const { return debt_.magnitude(); }

    bool defersToGlide = true;
    bool predictsThroughDropouts = false;
    bool isDragging = false; // input held down; halves the prediction

    double dropoutCoverHorizonSeconds() const { return predictor_.horizonSeconds(); }
    void setDropoutCoverHorizonSeconds(double s) { predictor_.setHorizonSeconds(s); }

    Vec2 debt() const { return debt_; }
    std::optional<double> lastArrivalSeconds() const { return lastArrivalSeconds_; }
    double burstWindowUntil() const { return burstWindowUntil_; }
    double lastStallSeconds() const { return lastStallSeconds_; }
    const DropoutPredictor& predictor() const { return predictor_; }

    bool operator==(const MotionSmoother&) const = default;

private:
    Vec2 debt_;
    std::optional<double> lastArrivalSeconds_;
    double burstWindowUntil_ = 0;
    double lastStallSeconds_ = 0;
    DropoutPredictor predictor_;
};

} // namespace velto
