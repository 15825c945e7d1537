#include "VeltoCore/pointer/VelocityWindow.h"

#include <algorithm>

namespace velto {

VelocityWindow::VelocityWindow(uint64_t windowNanoseconds)
    : windowNanoseconds_(windowNanoseconds) {
    history_.reserve(8);
    history_.push_back({});
}

void VelocityWindow::record(uint64_t elapsedNanoseconds, double x, double y) {
    history_.push_back({elapsedNanoseconds, x, y});
    const uint64_t reach = std::min(windowNanoseconds_, elapsedNanoseconds);
    const uint64_t windowStart = elapsedNanoseconds - reach;
    // Keep exactly one entry at or before the window's start as the slope's anchor.
    std::size_t drop = 0;
    while (history_.size() - drop > 2 && history_[drop + 1].elapsed <= windowStart)
        ++drop;
    if (drop > 0) history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(drop));
}

Vec2 VelocityWindow::velocity() const {
    if (history_.size() < 2) return Vec2::zero();
    const Entry& first = history_.front();
    const Entry& last = history_.back();
    const double span = std::max(double(last.elapsed - first.elapsed) / 1e9, minimumInterval);
    return {(last.x - first.x) / span, (last.y - first.y) / span};
}

void VelocityWindow::reset() {
    history_.clear();
    history_.push_back({});
}

} // namespace velto
