#pragma once

// Predicts pointer motion through a short link dropout in the middle of a fast, steady swipe.

#include "VeltoCore/base/InputModel.h"

#include <optional>

namespace velto {

class DropoutPredictor {
public:
    struct Episode {
        double seconds = 0; // how long the episode lasted
        double points = 0;  // length of its predicted motion
        bool operator==(const Episode&) const = default;
    };

    static constexpr double horizonCeilingSeconds = 0.25;
    static constexpr double velocityTimeConstantSeconds = 0.045;
    static constexpr double minimumGapSeconds = 0.004;
    static constexpr double minimumThresholdSeconds = 0.04;
    static constexpr double maximumThresholdSeconds = 0.15;
    static constexpr double minimumSpeed = 60;
    static constexpr double minimumSpeedRatio = 0.65;
    static constexpr double halfLifeSeconds = 0.12;
    static constexpr double pointsPerHorizonSecond = 360;
    static constexpr double minimumStepPoints = 0.01;
    static constexpr double draggingFactor = 0.5;

    DropoutPredictor() = default;

    void observe(Vec2 delta, double atSeconds);
    void observeQuiet(double atSeconds) { observe(Vec2::zero(), atSeconds); }
    std::optional<Vec2> step(double atSeconds, bool dragging);
    bool isCovering(double atSeconds) const;
    void gestureBegan();
    void gestureFinished();
    std::optional<Episode> drainFinishedEpisode();

    double horizonSeconds() const { return horizonSeconds_; }
    // Clamped to 0...horizonCeilingSeconds; NaN counts as the ceiling.
    void setHorizonSeconds(double seconds);

    Vec2 velocity() const { return velocity_; }
    double speedMean() const { return speedMean_; }
    double gapMean() const { return gapMean_; }
    std::optional<double> lastObservedSeconds() const { return lastObservedSeconds_; }
    bool gestureOpen() const { return gestureOpen_; }
    std::optional<double> episodeStartedSeconds() const { return episodeStartedSeconds_; }
    Vec2 episodePredicted() const { return episodePredicted_; }
    const std::optional<Episode>& finishedEpisode() const { return finishedEpisode_; }

    bool operator==(const DropoutPredictor&) const = default;

private:
    bool inDropout(double atSeconds) const;

    double horizonSeconds_ = horizonCeilingSeconds;
    Vec2 velocity_;
    double speedMean_ = 0;
    double gapMean_ = 0;
    std::optional<double> lastObservedSeconds_;
    std::optional<double> lastStepSeconds_;
    bool gestureOpen_ = false;
    std::optional<double> episodeStartedSeconds_;
    Vec2 episodePredicted_;
    std::optional<Episode> finishedEpisode_;
};

} // namespace velto
