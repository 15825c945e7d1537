#include "VeltoCore/pointer/DropoutPredictor.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

struct Steps {
    std::vector<double> times;  // seconds since the episode opened
    std::vector<double> length; // length of each step
    double total = 0;
};

// 120 Hz frames at `speed` points per second along x for 0.5 s, then silence with 8 ms ticks for 0.5 s.
Steps runDropout(DropoutPredictor& p, double speed, bool dragging, double* openedAfterGap = nullptr) {
    p.gestureBegan();
    double t = 0;
    for (int i = 0; i < 60; ++i) {
        t = 1.0 + i / 120.0;
        p.observe({speed / 120.0, 0}, t);
    }
    const double last = t;
    Steps steps;
    std::optional<double> opened;
    for (int i = 1; i <= 60; ++i) {
        const double now = last + i * 0.008;
        const auto step = p.step(now, dragging);
        if (!opened && p.episodeStartedSeconds()) {
            opened = now;
            if (openedAfterGap) *openedAfterGap = now - last;
        }
        if (step) {
            steps.times.push_back(now - *opened);
            steps.length.push_back(step->magnitude());
            steps.total += step->magnitude();
        }
    }
    return steps;
}

TEST(DropoutPredictorTest, SteadySwipeIsCoveredWithHalvingSteps) {
    DropoutPredictor p;
    double gap = 0;
    const Steps s = runDropout(p, 500, false, &gap);
    // Nothing before the gap reaches 0.04 s (4 × the 1/120 s mean gap is below the floor).
    EXPECT_NEAR(gap, 0.040, 1e-9);
    EXPECT_NEAR(p.gapMean(), 1 / 120.0, 1e-9);
    ASSERT_FALSE(s.times.empty());
    EXPECT_NEAR(s.times.front(), 0.008, 1e-9); // the opening tick itself has no time step
    // Every step is 8 ms long, so 15 ticks (0.12 s) apart the step halves.
    for (std::size_t i = 0; i + 15 < s.length.size(); ++i) {
        EXPECT_NEAR(s.length[i + 15] / s.length[i], 0.5, 1e-6) << i;
    }
    // The horizon ends the episode after 0.25 s; 500 pt/s never reaches the 90 point cap.
    EXPECT_LE(s.times.back(), 0.25 + 1e-9);
    EXPECT_GT(s.times.back(), 0.24);
    EXPECT_LT(s.total, 90);
}

struct CapCase {
    bool dragging;
    double horizon; // seconds the episode may last
    double capPoints;
};

TEST(DropoutPredictorTest, FastSwipeStopsAtTheMotionCap) {
    const CapCase cases[] = {{false, 0.25, 90}, {true, 0.125, 45}};
    for (const auto& c : cases) {
        DropoutPredictor p;
        const Steps s = runDropout(p, 3000, c.dragging);
        EXPECT_NEAR(s.total, c.capPoints, 1e-9) << c.dragging;
        EXPECT_NEAR(p.episodePredicted().magnitude(), c.capPoints, 1e-9);
        EXPECT_LE(s.times.back(), c.horizon);
    }
    // With a fast swipe the horizon also halves while dragging.
    DropoutPredictor slow;
    const Steps dragging = runDropout(slow, 500, true);
    EXPECT_LE(dragging.times.back(), 0.125 + 1e-9);
    EXPECT_GT(dragging.times.back(), 0.115);
}

TEST(DropoutPredictorTest, SlowOrUnsteadyMotionOpensNoEpisode) {
    DropoutPredictor slow;
    EXPECT_TRUE(runDropout(slow, 50, false).times.empty()); // under 60 points per second
    EXPECT_FALSE(slow.episodeStartedSeconds());

    // Back and forth: the mean speed stays high while the velocity cancels out.
    DropoutPredictor jitter;
    jitter.gestureBegan();
    double t = 0;
    for (int i = 0; i < 60; ++i) {
        t = 1.0 + i / 120.0;
        jitter.observe({(i % 2 ? 1 : -1) * 500 / 120.0, 0}, t);
    }
    for (int i = 1; i <= 30; ++i)
        EXPECT_FALSE(jitter.step(t + i * 0.008, false));
    EXPECT_FALSE(jitter.episodeStartedSeconds());

    // No gesture, no prediction.
    DropoutPredictor closed;
    runDropout(closed, 500, false);
    closed.gestureFinished();
    EXPECT_FALSE(closed.step(10, false));
    EXPECT_FALSE(closed.isCovering(10));
}

TEST(DropoutPredictorTest, RealDataFinishesTheEpisode) {
    DropoutPredictor p;
    const Steps s = runDropout(p, 500, false);
    const double opened = *p.episodeStartedSeconds();
    EXPECT_TRUE(p.isCovering(opened + 0.3));
    p.observe({3, 0}, opened + 0.3);
    EXPECT_FALSE(p.episodeStartedSeconds());
    const auto episode = p.drainFinishedEpisode();
    ASSERT_TRUE(episode);
    EXPECT_NEAR(episode->seconds, 0.3, 1e-9);
    EXPECT_NEAR(episode->points, s.total, 1e-9);
    EXPECT_FALSE(p.drainFinishedEpisode());
}

TEST(DropoutPredictorTest, GestureEdgesKeepWhatSurvives) {
    DropoutPredictor p;
    runDropout(p, 500, false);
    p.setHorizonSeconds(0.1);
    const double gapMean = p.gapMean();
    p.observe({1, 0}, 5.0); // leaves a finished episode
    p.gestureFinished();
    EXPECT_FALSE(p.gestureOpen());
    p.gestureBegan();
    EXPECT_TRUE(p.gestureOpen());
    EXPECT_EQ(p.velocity(), Vec2::zero());
    EXPECT_EQ(p.speedMean(), 0.0);
    EXPECT_FALSE(p.lastObservedSeconds());
    EXPECT_NE(p.gapMean(), gapMean); // the 5 s gap was averaged in
    EXPECT_GT(p.gapMean(), 0.0);
    EXPECT_EQ(p.horizonSeconds(), 0.1);
    EXPECT_TRUE(p.finishedEpisode());

    // A gesture that ends mid-episode drops it without a finished episode.
    DropoutPredictor q;
    runDropout(q, 500, false);
    ASSERT_TRUE(q.episodeStartedSeconds());
    q.gestureFinished();
    EXPECT_FALSE(q.episodeStartedSeconds());
    EXPECT_EQ(q.episodePredicted(), Vec2::zero());
    EXPECT_FALSE(q.finishedEpisode());
}

TEST(DropoutPredictorTest, ObservationSmoothing) {
    DropoutPredictor p;
    p.gestureBegan();
    p.observe({0, 0}, 1.0);
    p.observe({1, 0}, 1.001); // gap raised to 0.004 s
    const double alpha = 1 - std::exp(-0.004 / 0.045);
    EXPECT_NEAR(p.velocity().x, 250 * alpha, 1e-9);
    EXPECT_NEAR(p.speedMean(), 250 * alpha, 1e-9);
    EXPECT_NEAR(p.gapMean(), 0.004, 1e-12); // the first gap is taken whole
    p.observeQuiet(1.011);
    EXPECT_NEAR(p.gapMean(), 0.004 + (0.010 - 0.004) * 0.2, 1e-12);
}

} // namespace
} // namespace velto
