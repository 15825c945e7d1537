#pragma once

// Two-finger scrolling: the phone's cumulative scroll displacement becomes continuous, pixel-precise
// scroll-wheel events with scroll phases, slow frames are spread over display ticks, and after the fingers
// lift the content glides on with decaying momentum. Only the vertical axis scrolls.

#include "VeltoCore/pointer/FrameUpsampler.h"
#include "VeltoCore/pointer/SubpixelAccumulator.h"
#include "VeltoCore/wire/Messages.h"
#include "input/InputInjector.h"
#include "input/MomentumModel.h"

#include <memory>
#include <mutex>
#include <optional>

namespace velto {

// Follows one scroll gesture's cumulative displacement and hands out its increments.
struct ScrollCadence {
    std::optional<uint32_t> generation;
    Vec2 applied; // the displacement already turned into deltas
    FrameUpsampler upsampler;

    // The increment to post now; a frame of another gesture starts over.
    std::optional<Vec2> ingest(const ScrollFrame& frame, double atSeconds);
    void forget();

    bool operator==(const ScrollCadence&) const = default;
};

class ScrollPoster {
public:
    static constexpr double momentumDecayPerSecond = 0.03;
    static constexpr double momentumStopSpeed = 12.0;

    // `source` must not be null.
    explicit ScrollPoster(std::shared_ptr<InputInjector> source);
    ScrollPoster(const ScrollPoster&) = delete;
    ScrollPoster& operator=(const ScrollPoster&) = delete;

    // A frame of a gesture at or before the newest one that ended (finished, or followed by a newer one), or
    // older than the one being followed, posts nothing: it came late (a datagram overtaken by its gesture's
    // end or by the next gesture's start, or one the pump still handed over as the session let go of
    // everything), and taken for a new gesture it would scroll the whole way again and end the open one.
    void apply(const ScrollFrame& frame, double atSeconds);
    void tick(double atSeconds);
    // Ends the open scroll gesture; momentum starts from its last velocity.
    void finish();
    void stopMomentum();

    // A scroll gesture has been announced and not yet ended.
    bool isScrolling();
    // Momentum is running.
    bool isCoasting();

private:
    enum class Phase { began, changed, ended, momentumBegan, momentumContinued, momentumEnded };

    void post(Phase phase, Vec2 delta);
    void emit(Vec2 delta);
    void stopMomentumLocked();
    void retire(uint32_t generation);

    const std::shared_ptr<InputInjector> source_;
    std::mutex mutex_;
    ScrollCadence cadence_;
    // The newest gesture that ended, by a finish or by a newer gesture; every one up to it is retired.
    std::optional<uint32_t> ended_;
    bool isOpen_ = false;
    SubpixelAccumulator carry_{1.0};
    Vec2 velocity_;
    MomentumModel momentum_{momentumDecayPerSecond, momentumStopSpeed};
    bool hasAnnouncedMomentum_ = false;
    std::optional<double> lastTickSeconds_;
};

} // namespace velto
