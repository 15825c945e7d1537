#include "VeltoCore/pointer/MotionSmoother.h"

#include <algorithm>
#include <cmath>

namespace velto {

MotionSmoother::Decision MotionSmoother::movement(Vec2 delta, double t) {
    const double previous = lastArrivalSeconds_.value_or(t);
    lastArrivalSeconds_ = t;
    debt_ += delta;
    predictor_.observe(delta, t);
    if (defersToGlide) {
        if (t - previous > stallGapSeconds) {
            burstWindowUntil_ = t + burstWindowSeconds;
            lastStallSeconds_ = t - previous;
            return Decision::deferredToGlideByStall();
        }
        if (t < burstWindowUntil_) {
            // The window slides with each frame of the burst.
            burstWindowUntil_ = t + burstWindowSeconds;
            return Decision::deferredToGlideByBurst();
        }
        if (debt_.magnitude() > debtCapPoints) return Decision::deferredToGlideByCap();
    }
    const Vec2 owed = debt_;
    debt_ = Vec2::zero();
    return Decision::inject(owed);
}

void MotionSmoother::frameArrived(double t) {
    lastArrivalSeconds_ = t;
    predictor_.observe(Vec2::zero(), t);
}

std::optional<Vec2> MotionSmoother::tick(double now) {
    if (predictsThroughDropouts && defersToGlide) {
        if (auto predicted = predictor_.step(now, isDragging)) {
            // Predicted motion is owed back by the real motion that follows the dropout.
            debt_ -= *predicted;
            return predicted;
        }
        if (predictor_.isCovering(now)) return std::nullopt;
    }
    const double d = debt_.magnitude();
    if (d < glideMinimumPoints || burstWindowUntil_ > now) return std::nullopt;
    const double fraction = glideFraction * d;
    double pay;
    if (fraction <= glideFloorPoints) {
        pay = std::min(d, glideFloorPoints);
    } else if (fraction < glideCeilingPoints) {
        pay = fraction;
    } else {
        pay = std::min(d, glideCeilingPoints);
    }
    const Vec2 move = debt_ * (pay / d);
    debt_ -= move;
    return move;
}

void MotionSmoother::gestureBegan() {
    debt_ = Vec2::zero();
    lastArrivalSeconds_.reset();
    burstWindowUntil_ = 0;
    predictor_.gestureBegan();
}

std::optional<Vec2> MotionSmoother::gestureFinished(bool cancelled) {
    std::optional<Vec2> leftover;
    if (!cancelled && std::fabs(debt_.x) + std::fabs(debt_.y) >= glideMinimumPoints) leftover = debt_;
    debt_ = Vec2::zero();
    lastArrivalSeconds_.reset();
    burstWindowUntil_ = 0;
    predictor_.gestureFinished();
    return leftover;
}

} // namespace velto
