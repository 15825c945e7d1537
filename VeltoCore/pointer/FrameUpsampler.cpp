#include "VeltoCore/pointer/FrameUpsampler.h"

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

std::optional<Vec2> unlessZero(Vec2 v) {
    if (v == Vec2::zero()) return std::nullopt;
    return v;
}

} // namespace

void FrameUpsampler::push(double due, Vec2 delta) {
    if (count_ < capacity) queue_[count_++] = {due, delta};
}

std::optional<Vec2> FrameUpsampler::offer(std::span<const Vec2> deltas, double atSeconds) {
    const double t = atSeconds;
    Vec2 now = drain().value_or(Vec2::zero());
    auto sumAll = [&] {
        for (const Vec2& d : deltas)
            now += d;
    };
    if (!lastFrameSeconds_) {
        lastFrameSeconds_ = t;
        sumAll();
        return unlessZero(now);
    }
    const double gap = t - *lastFrameSeconds_;
    lastFrameSeconds_ = t;
    if (gap >= slowFrameGapSeconds && deltas.size() < sparseDeltaCount) {
        if (deltas.size() == 1) {
            const Vec2 half = deltas[0] * 0.5;
            push(t + subStepSeconds, half);
            now += half;
        } else if (deltas.size() > 1) {
            double spacing = gap / double(deltas.size());
            spacing = std::isnan(spacing) ? subStepSeconds : std::min(spacing, subStepSeconds);
            for (std::size_t i = 1; i < deltas.size(); ++i)
                push(t + spacing * double(i), deltas[i]);
            now += deltas[0];
        }
    } else {
        sumAll();
    }
    return unlessZero(now);
}

std::optional<Vec2> FrameUpsampler::dueStep(double atSeconds) {
    if (count_ == 0 || queue_[0].dueSeconds > atSeconds) return std::nullopt;
    Vec2 sum;
    std::size_t taken = 0;
    while (taken < count_ && queue_[taken].dueSeconds <= atSeconds)
        sum += queue_[taken++].delta;
    std::copy(queue_.begin() + std::ptrdiff_t(taken), queue_.begin() + std::ptrdiff_t(count_),
              queue_.begin());
    count_ -= taken;
    return unlessZero(sum);
}

std::optional<Vec2> FrameUpsampler::drain() {
    Vec2 sum;
    for (std::size_t i = 0; i < count_; ++i)
        sum += queue_[i].delta;
    count_ = 0;
    return unlessZero(sum);
}

void FrameUpsampler::reset() {
    count_ = 0;
    lastFrameSeconds_.reset();
}

bool FrameUpsampler::operator==(const FrameUpsampler& other) const {
    return lastFrameSeconds_ == other.lastFrameSeconds_ && std::ranges::equal(queue(), other.queue());
}

} // namespace velto
