#include "input/ScrollPoster.h"

#include "VeltoCore/base/Precondition.h"
#include "input/Saturating.h"

#include <algorithm>
#include <cmath>

namespace velto {

std::optional<Vec2> ScrollCadence::ingest(const ScrollFrame& frame, double t) {
    if (generation != frame.generation) {
        generation = frame.generation;
        applied = Vec2::zero();
        upsampler.reset();
    }
    const Vec2 delta{0 - applied.x, frame.displacement.y - applied.y};
    applied = {0, frame.displacement.y};
    return upsampler.offer({&delta, 1}, t);
}

void ScrollCadence::forget() {
    generation.reset();
    applied = Vec2::zero();
    upsampler.reset();
}

ScrollPoster::ScrollPoster(std::shared_ptr<InputInjector> source)
    : source_(std::move(source)) {
    precondition(source_ != nullptr, "a scroll poster needs an input injector");
}

void ScrollPoster::post(Phase phase, Vec2 delta) {
    // Nothing sensible scrolls by an undefined amount.
    if (std::isnan(delta.y)) return;
    const int32_t n = roundedInt32(delta.y);
    ScrollEvent e;
    e.units = ScrollUnit::pixel;
    e.wheelCount = 1;
    e.wheel1 = n;
    e.continuous = true;
    e.pointDeltaAxis1 = n;
    switch (phase) {
    case Phase::began:
        e.scrollPhase = GesturePhase::began;
        break;
    case Phase::changed:
        e.scrollPhase = GesturePhase::changed;
        break;
    case Phase::ended:
        e.scrollPhase = GesturePhase::ended;
        break;
    case Phase::momentumBegan:
        e.momentumPhase = MomentumPhase::began;
        break;
    case Phase::momentumContinued:
        e.momentumPhase = MomentumPhase::continued;
        break;
    case Phase::momentumEnded:
        e.momentumPhase = MomentumPhase::ended;
        break;
    }
    e.timestampNanoseconds = source_->uptimeNanoseconds();
    source_->post(e);
}

void ScrollPoster::emit(Vec2 delta) {
    const Vec2 out = carry_.take(delta);
    if (out == Vec2::zero()) return;
    post(isOpen_ ? Phase::changed : Phase::began, out);
    isOpen_ = true;
}

void ScrollPoster::stopMomentumLocked() {
    if (hasAnnouncedMomentum_) post(Phase::momentumEnded, Vec2::zero());
    momentum_.stop();
    hasAnnouncedMomentum_ = false;
}

void ScrollPoster::retire(uint32_t generation) {
    ended_ = ended_ ? std::max(*ended_, generation) : generation;
}

void ScrollPoster::apply(const ScrollFrame& frame, double t) {
    std::lock_guard lock(mutex_);
    if (ended_ && frame.generation <= *ended_) return;
    // Older than the gesture being followed: overtaken by that gesture's start, not a new gesture.
    if (cadence_.generation && frame.generation < *cadence_.generation) return;
    if (cadence_.generation != frame.generation) {
        if (cadence_.generation) retire(*cadence_.generation);
        // A new gesture: whatever the previous one left belongs to it and ends without momentum.
        stopMomentumLocked();
        const auto leftover = cadence_.upsampler.drain();
        cadence_.forget();
        if (leftover) emit(*leftover);
        if (isOpen_) post(Phase::ended, Vec2::zero());
        isOpen_ = false;
        carry_.reset();
    }
    velocity_ = {0, frame.velocity.y};
    if (const auto d = cadence_.ingest(frame, t)) emit(*d);
}

void ScrollPoster::tick(double now) {
    std::lock_guard lock(mutex_);
    if (const auto d = cadence_.upsampler.dueStep(now)) emit(*d);
    if (!momentum_.active) return;
    const double dt = lastTickSeconds_ ? now - *lastTickSeconds_ : 0;
    lastTickSeconds_ = now;
    if (!(dt > 0)) return;
    if (const auto step = momentum_.tick(dt)) {
        post(hasAnnouncedMomentum_ ? Phase::momentumContinued : Phase::momentumBegan, *step);
        hasAnnouncedMomentum_ = true;
    } else if (hasAnnouncedMomentum_) {
        post(Phase::momentumEnded, Vec2::zero());
        hasAnnouncedMomentum_ = false;
    }
}

void ScrollPoster::finish() {
    std::lock_guard lock(mutex_);
    if (cadence_.generation) retire(*cadence_.generation);
    const auto leftover = cadence_.upsampler.drain();
    cadence_.forget();
    if (leftover) emit(*leftover);
    if (!isOpen_) return;
    isOpen_ = false;
    carry_.reset();
    post(Phase::ended, Vec2::zero());
    momentum_.launch(velocity_);
    velocity_ = Vec2::zero();
    lastTickSeconds_.reset();
}

void ScrollPoster::stopMomentum() {
    std::lock_guard lock(mutex_);
    stopMomentumLocked();
    lastTickSeconds_.reset();
}

bool ScrollPoster::isScrolling() {
    std::lock_guard lock(mutex_);
    return isOpen_;
}

bool ScrollPoster::isCoasting() {
    std::lock_guard lock(mutex_);
    return momentum_.active;
}

} // namespace velto
