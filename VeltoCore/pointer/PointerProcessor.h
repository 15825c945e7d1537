#pragma once

// Turns the motion samples of pointer frames into gesture edges and accelerated moves.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/pointer/AccelerationCurve.h"
#include "VeltoCore/pointer/OneEuroFilter.h"
#include "VeltoCore/pointer/VelocityWindow.h"
#include "VeltoCore/wire/Messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velto {

struct PointerDecision {
    enum class Kind : uint8_t { move, gestureBegan, gestureEnded, gestureCancelled };
    Kind kind = Kind::move;
    Vec2 delta; // points; only for move

    static constexpr PointerDecision move(Vec2 d) { return {Kind::move, d}; }
    static constexpr PointerDecision gestureBegan() { return {Kind::gestureBegan, {}}; }
    static constexpr PointerDecision gestureEnded() { return {Kind::gestureEnded, {}}; }
    static constexpr PointerDecision gestureCancelled() { return {Kind::gestureCancelled, {}}; }
    constexpr bool operator==(const PointerDecision&) const = default;
};

class PointerProcessor {
public:
    // Input that produced nothing; each counter only grows.
    struct DiscardCounts {
        int framesFromRetiredGesture = 0;
        int samplesArrivingLate = 0;
        int framesWithoutMotion = 0;
        bool operator==(const DiscardCounts&) const = default;
    };

    PointerProcessor(AccelerationCurve curve, OneEuroFilter smoothing, uint64_t velocityWindowNanoseconds);

    // Only the frame's generation and samples are read.
    std::vector<PointerDecision> process(const PointerFrame& frame);
    // The same, appended to `into`, so a caller that keeps its list allocates nothing per frame.
    void process(const PointerFrame& frame, std::vector<PointerDecision>& into);
    void process(uint32_t generation, std::span<const PointerSample> samples,
                 std::vector<PointerDecision>& into);
    // Only the boundary's edge and generation are read; the caller passes pointer boundaries.
    std::vector<PointerDecision> process(const GestureBoundary& boundary);
    void process(const GestureBoundary& boundary, std::vector<PointerDecision>& into);

    AccelerationCurve curve;
    OneEuroFilter smoothing; // copied into each new gesture's filters
    uint64_t velocityWindowNanoseconds;
    bool emitsPerSampleMoves = false; // false: one summed move per frame

    const DiscardCounts& discards() const { return discards_; }
    std::optional<uint32_t> activeGeneration() const;
    uint32_t retiredGeneration() const { return retiredGeneration_; }

private:
    struct GestureState {
        uint32_t generation = 0;
        double appliedX = 0;
        double appliedY = 0;
        uint64_t appliedElapsed = 0;
        VelocityWindow velocity;
        OneEuroFilter smoothX;
        OneEuroFilter smoothY;
    };

    void startGesture(uint32_t generation);

    DiscardCounts discards_;
    // Kept between gestures so a new gesture reuses the window's storage.
    GestureState gesture_;
    bool hasGesture_ = false;
    uint32_t retiredGeneration_ = 0;
};

} // namespace velto

template <> struct std::hash<velto::PointerDecision> {
    std::size_t operator()(const velto::PointerDecision& d) const noexcept {
        std::size_t seed = std::hash<velto::PointerDecision::Kind>{}(d.kind);
        velto::hashCombine(seed, std::hash<velto::Vec2>{}(d.delta));
        return seed;
    }
};
template <> struct std::hash<velto::PointerProcessor::DiscardCounts> {
    std::size_t operator()(const velto::PointerProcessor::DiscardCounts& c) const noexcept {
        std::size_t seed = std::hash<int>{}(c.framesFromRetiredGesture);
        velto::hashCombine(seed, std::hash<int>{}(c.samplesArrivingLate));
        velto::hashCombine(seed, std::hash<int>{}(c.framesWithoutMotion));
        return seed;
    }
};
