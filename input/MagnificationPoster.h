#pragma once

// Pinches: the phone's cumulative magnification becomes magnify gesture events with began, changed, ended
// and cancelled phases; slow frames are spread over display ticks.

#include "VeltoCore/pointer/FrameUpsampler.h"
#include "VeltoCore/wire/Messages.h"
#include "input/InputInjector.h"

#include <memory>
#include <mutex>
#include <optional>

namespace velto {

// Follows one pinch's cumulative magnification and hands out its increments.
struct MagnificationCadence {
    std::optional<uint32_t> generation;
    double applied = 0; // the magnification already turned into deltas
    FrameUpsampler upsampler;

    std::optional<double> ingest(uint32_t generation, float magnification, double atSeconds);
    void forget();

    bool operator==(const MagnificationCadence&) const = default;
};

class MagnificationPoster {
public:
    // `source` must not be null.
    explicit MagnificationPoster(std::shared_ptr<InputInjector> source);
    MagnificationPoster(const MagnificationPoster&) = delete;
    MagnificationPoster& operator=(const MagnificationPoster&) = delete;

    void apply(const PinchFrame& frame, double atSeconds);
    // Ends the pinch; a cancelled one drops increments still queued.
    void finish(bool cancelled);
    void tick(double atSeconds);

private:
    void post(double delta);
    void postEnd(GesturePhase phase);

    const std::shared_ptr<InputInjector> source_;
    std::mutex mutex_;
    MagnificationCadence cadence_;
    bool isOpen_ = false;
};

} // namespace velto
