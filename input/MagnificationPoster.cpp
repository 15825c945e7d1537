#include "input/MagnificationPoster.h"

#include "VeltoCore/base/Precondition.h"

#include <cmath>

namespace velto {

std::optional<double> MagnificationCadence::ingest(uint32_t g, float magnification, double t) {
    if (generation != g) {
        generation = g;
        applied = 0;
        upsampler.reset();
    }
    const Vec2 delta{double(magnification) - applied, 0};
    applied = double(magnification);
    if (const auto r = upsampler.offer({&delta, 1}, t)) return r->x;
    return std::nullopt;
}

void MagnificationCadence::forget() {
    generation.reset();
    applied = 0;
    upsampler.reset();
}

MagnificationPoster::MagnificationPoster(std::shared_ptr<InputInjector> source)
    : source_(std::move(source)) {
    precondition(source_ != nullptr, "a magnification poster needs an input injector");
}

void MagnificationPoster::post(double delta) {
    // A zero or undefined step changes nothing.
    if (delta == 0 || !std::isfinite(delta)) return;
    source_->post(MagnifyEvent{delta, isOpen_ ? GesturePhase::changed : GesturePhase::began,
                               source_->uptimeNanoseconds()});
    isOpen_ = true;
}

void MagnificationPoster::postEnd(GesturePhase phase) {
    source_->post(MagnifyEvent{0.0, phase, source_->uptimeNanoseconds()});
}

void MagnificationPoster::apply(const PinchFrame& frame, double t) {
    std::lock_guard lock(mutex_);
    if (cadence_.generation != frame.generation) {
        const auto leftover = cadence_.upsampler.drain();
        cadence_.forget();
        if (leftover) post(leftover->x);
        if (isOpen_) postEnd(GesturePhase::ended);
        isOpen_ = false;
    }
    if (const auto d = cadence_.ingest(frame.generation, frame.magnification, t)) post(*d);
}

void MagnificationPoster::finish(bool cancelled) {
    std::lock_guard lock(mutex_);
    if (!cancelled) {
        if (const auto leftover = cadence_.upsampler.drain()) post(leftover->x);
    }
    cadence_.forget();
    if (!isOpen_) return;
    postEnd(cancelled ? GesturePhase::cancelled : GesturePhase::ended);
    isOpen_ = false;
}

void MagnificationPoster::tick(double now) {
    std::lock_guard lock(mutex_);
    if (const auto d = cadence_.upsampler.dueStep(now)) post(d->x);
}

} // namespace velto
