#include "VeltoCore/pointer/PointerProcessor.h"

#include <algorithm>

namespace velto {

PointerProcessor::PointerProcessor(AccelerationCurve curve, OneEuroFilter smoothing,
                                   uint64_t velocityWindowNanoseconds)
    : curve(std::move(curve))
    , smoothing(smoothing)
    , velocityWindowNanoseconds(velocityWindowNanoseconds) {}

std::optional<uint32_t> PointerProcessor::activeGeneration() const {
    if (!hasGesture_) return std::nullopt;
    return gesture_.generation;
}

void PointerProcessor::startGesture(uint32_t generation) {
    gesture_.generation = generation;
    gesture_.appliedX = 0;
    gesture_.appliedY = 0;
    gesture_.appliedElapsed = 0;
    gesture_.velocity.setWindowNanoseconds(velocityWindowNanoseconds);
    gesture_.velocity.reset();
    gesture_.smoothX = smoothing;
    gesture_.smoothY = smoothing;
    hasGesture_ = true;
}

std::vector<PointerDecision> PointerProcessor::process(const PointerFrame& frame) {
    std::vector<PointerDecision> decisions;
    process(frame.generation, frame.samples, decisions);
    return decisions;
}

void PointerProcessor::process(const PointerFrame& frame, std::vector<PointerDecision>& into) {
    process(frame.generation, frame.samples, into);
}

void PointerProcessor::process(uint32_t generation, std::span<const PointerSample> samples,
                               std::vector<PointerDecision>& into) {
    // A frame of a generation above every retired one starts its gesture without a boundary.
    if (!hasGesture_ && retiredGeneration_ < generation && !samples.empty()) {
        startGesture(generation);
        into.push_back(PointerDecision::gestureBegan());
    }
    // A frame of another generation never replaces an active gesture; only a boundary does.
    if (!hasGesture_ || gesture_.generation != generation) {
        if (!samples.empty()) ++discards_.framesFromRetiredGesture;
        return;
    }

    GestureState& g = gesture_;
    double sumX = 0, sumY = 0;
    int movesEmitted = 0;
    for (const PointerSample& sample : samples) {
        if (sample.elapsedNanoseconds <= g.appliedElapsed) {
            ++discards_.samplesArrivingLate;
            continue;
        }
        const double dt = double(sample.elapsedNanoseconds - g.appliedElapsed) / 1e9;
        const double fx = g.smoothX.filter(double(sample.x), dt);
        const double fy = g.smoothY.filter(double(sample.y), dt);
        g.velocity.record(sample.elapsedNanoseconds, fx, fy);
        const double gain = curve.gain(g.velocity.speed());
        const double dx = (fx - g.appliedX) * gain;
        const double dy = (fy - g.appliedY) * gain;
        if (emitsPerSampleMoves) {
            if (dx != 0 || dy != 0) {
                into.push_back(PointerDecision::move({dx, dy}));
                ++movesEmitted;
            }
        } else {
            sumX += dx;
            sumY += dy;
        }
        g.appliedX = fx;
        g.appliedY = fy;
        g.appliedElapsed = sample.elapsedNanoseconds;
    }

    if (emitsPerSampleMoves) {
        if (!samples.empty() && movesEmitted == 0) ++discards_.framesWithoutMotion;
    } else if (sumX != 0 || sumY != 0) {
        into.push_back(PointerDecision::move({sumX, sumY}));
    } else if (!samples.empty()) {
        ++discards_.framesWithoutMotion;
    }
}

std::vector<PointerDecision> PointerProcessor::process(const GestureBoundary& boundary) {
    std::vector<PointerDecision> decisions;
    process(boundary, decisions);
    return decisions;
}

void PointerProcessor::process(const GestureBoundary& boundary, std::vector<PointerDecision>& into) {
    const bool isActive = hasGesture_ && gesture_.generation == boundary.generation;
    switch (boundary.edge) {
    case GestureEdge::began:
        if (isActive) return;
        // Replaces any other gesture without ending it; the retired generation stays as it is.
        startGesture(boundary.generation);
        into.push_back(PointerDecision::gestureBegan());
        return;
    case GestureEdge::ended:
    case GestureEdge::cancelled:
        if (!isActive) return;
        hasGesture_ = false;
        retiredGeneration_ = std::max(retiredGeneration_, boundary.generation);
        into.push_back(boundary.edge == GestureEdge::ended ? PointerDecision::gestureEnded()
                                                           : PointerDecision::gestureCancelled());
        return;
    }
}

} // namespace velto
