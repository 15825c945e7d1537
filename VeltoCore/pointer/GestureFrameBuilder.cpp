#include "VeltoCore/pointer/GestureFrameBuilder.h"

#include <algorithm>
#include <cmath>

namespace velto {

std::optional<uint32_t> GestureFrameBuilder::currentGeneration() const {
    if (!referenceSeconds_) return std::nullopt;
    return generation_;
}

uint32_t GestureFrameBuilder::begin(double atSeconds) {
    generation_ += 1; // wraps from 4294967295 to 0
    referenceSeconds_ = atSeconds;
    pending_.clear();
    return generation_;
}

void GestureFrameBuilder::addSample(Vec2 displacement, double atSeconds) {
    if (!referenceSeconds_) return;
    const double x = double(float(displacement.x)), y = double(float(displacement.y));
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    // std::round rounds halves away from zero.
    const double elapsed = std::round(std::max(atSeconds - *referenceSeconds_, 0.0) * 1e9);
    if (!(elapsed < 18446744073709551616.0)) return; // not finite, or beyond 64 bits
    pending_.push_back({uint64_t(elapsed), float(x), float(y)});
}

std::optional<GestureFrameBuilder::Batch> GestureFrameBuilder::flush() {
    if (!referenceSeconds_ || pending_.empty()) return std::nullopt;
    const std::size_t keep = std::min(pending_.size(), PointerFrame::maximumSampleCount);
    Batch batch{generation_,
                std::vector<PointerSample>(pending_.end() - std::ptrdiff_t(keep), pending_.end())};
    pending_.clear();
    return batch;
}

std::optional<uint32_t> GestureFrameBuilder::end() {
    if (!referenceSeconds_) return std::nullopt;
    referenceSeconds_.reset();
    pending_.clear();
    return generation_;
}

} // namespace velto
