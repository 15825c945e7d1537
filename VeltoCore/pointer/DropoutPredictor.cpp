#include "VeltoCore/pointer/DropoutPredictor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto {

void DropoutPredictor::setHorizonSeconds(double seconds) {
    horizonSeconds_ = std::fmax(0.0, std::fmin(seconds, horizonCeilingSeconds));
}

void DropoutPredictor::observe(Vec2 delta, double t) {
    // Real data arrived: the open episode is over.
    if (episodeStartedSeconds_) {
        finishedEpisode_ = Episode{t - *episodeStartedSeconds_, episodePredicted_.magnitude()};
        episodeStartedSeconds_.reset();
        lastStepSeconds_.reset();
        episodePredicted_ = Vec2::zero();
    }
    if (lastObservedSeconds_) {
        const double gap = std::max(t - *lastObservedSeconds_, minimumGapSeconds);
        const double alpha = 1 - std::exp(-gap / velocityTimeConstantSeconds);
        const Vec2 instantaneous = delta * (1 / gap);
        velocity_ += (instantaneous - velocity_) * alpha;
        speedMean_ += (instantaneous.magnitude() - speedMean_) * alpha;
        const double weight = gapMean_ == 0 ? 1.0 : 0.2;
        gapMean_ += (gap - gapMean_) * weight;
    }
    lastObservedSeconds_ = t;
}

bool DropoutPredictor::inDropout(double t) const {
    if (!gestureOpen_ || !lastObservedSeconds_) return false;
    const double threshold = std::clamp(4 * gapMean_, minimumThresholdSeconds, maximumThresholdSeconds);
    return t - *lastObservedSeconds_ >= threshold;
}

bool DropoutPredictor::isCovering(double t) const {
    return inDropout(t) && episodeStartedSeconds_.has_value();
}

std::optional<Vec2> DropoutPredictor::step(double t, bool dragging) {
    if (!inDropout(t)) return std::nullopt;
    if (!episodeStartedSeconds_) {
        const double speed = velocity_.magnitude();
        if (!(speedMean_ > 0) || !(speed >= minimumSpeed) || !(speed / speedMean_ >= minimumSpeedRatio)) {
            return std::nullopt;
        }
        episodeStartedSeconds_ = t;
        lastStepSeconds_.reset();
        episodePredicted_ = Vec2::zero();
    }
    const double start = *episodeStartedSeconds_;
    const double k = dragging ? draggingFactor : 1.0;
    if (t - start > k * horizonSeconds_) return std::nullopt;
    const double cap = k * horizonSeconds_ * pointsPerHorizonSecond;
    const double done = episodePredicted_.magnitude();
    if (done >= cap) return std::nullopt;
    const double dt = t - lastStepSeconds_.value_or(start);
    lastStepSeconds_ = t;
    if (!(dt > 0)) return std::nullopt;
    const double decay = std::exp(-(t - start) / halfLifeSeconds * std::numbers::ln2);
    Vec2 step = velocity_ * (decay * dt);
    const double length = step.magnitude();
    if (length > cap - done) step = step * ((cap - done) / length);
    if (!(step.magnitude() > minimumStepPoints)) return std::nullopt;
    episodePredicted_ += step;
    return step;
}

void DropoutPredictor::gestureBegan() {
    velocity_ = Vec2::zero();
    speedMean_ = 0;
    lastObservedSeconds_.reset();
    lastStepSeconds_.reset();
    episodeStartedSeconds_.reset();
    episodePredicted_ = Vec2::zero();
    gestureOpen_ = true;
}

void DropoutPredictor::gestureFinished() {
    gestureOpen_ = false;
    episodeStartedSeconds_.reset();
    lastStepSeconds_.reset();
    episodePredicted_ = Vec2::zero();
}

std::optional<DropoutPredictor::Episode> DropoutPredictor::drainFinishedEpisode() {
    auto episode = finishedEpisode_;
    finishedEpisode_.reset();
    return episode;
}

} // namespace velto
