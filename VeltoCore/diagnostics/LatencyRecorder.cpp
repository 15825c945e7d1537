#include "VeltoCore/diagnostics/LatencyRecorder.h"

#include "VeltoCore/base/Precondition.h"

#include <algorithm>
#include <cmath>

namespace velto {

double LatencySnapshot::lossRate() const {
    if (sortedNanoseconds.empty()) return 0;
    return double(lostCount) / double(count());
}

std::optional<int64_t> LatencySnapshot::percentile(double fraction) const {
    const int64_t n = count();
    if (n == 0 || std::isnan(fraction)) return std::nullopt;
    const double q = fraction <= 0 ? 0.0 : (fraction > 1 ? 1.0 : fraction);
    const int64_t index = std::clamp(int64_t(std::ceil(q * double(n))) - 1, int64_t(0), n - 1);
    return sortedNanoseconds[size_t(index)];
}

std::optional<int64_t> LatencySnapshot::minimum() const {
    if (sortedNanoseconds.empty()) return std::nullopt;
    return sortedNanoseconds.front();
}

std::optional<int64_t> LatencySnapshot::maximum() const {
    if (sortedNanoseconds.empty()) return std::nullopt;
    return sortedNanoseconds.back();
}

std::optional<double> LatencySnapshot::mean() const {
    if (sortedNanoseconds.empty()) return std::nullopt;
    // 4096 delays near the 64-bit limit would overflow a 64-bit sum.
    __int128 sum = 0;
    for (int64_t v : sortedNanoseconds)
        sum += v;
    return double(sum) / double(count());
}

std::optional<int64_t> LatencySnapshot::jitter() const {
    if (sortedNanoseconds.empty()) return std::nullopt;
    return int64_t(uint64_t(*p99()) - uint64_t(*p50()));
}

LatencyRecorder::LatencyRecorder(int64_t capacity)
    : capacity_(capacity) {
    precondition(capacity >= 1, "a latency recorder needs a capacity of at least one");
    samples_ = std::make_unique<int64_t[]>(size_t(capacity));
    delivered_ = std::make_unique<bool[]>(size_t(capacity));
}

void LatencyRecorder::record(int64_t nanoseconds, bool delivered) {
    std::lock_guard lock(mutex_);
    if (filled_ == capacity_ && !delivered_[size_t(writeIndex_)]) --lostCount_;
    samples_[size_t(writeIndex_)] = nanoseconds;
    delivered_[size_t(writeIndex_)] = delivered;
    if (!delivered) ++lostCount_;
    writeIndex_ = (writeIndex_ + 1) % capacity_;
    filled_ = std::min(capacity_, filled_ + 1);
}

LatencySnapshot LatencyRecorder::snapshot() const {
    LatencySnapshot snap;
    // Allocated before the lock (the capacity is fixed) so the frame path waits only for the copy.
    snap.sortedNanoseconds.reserve(size_t(capacity_));
    {
        std::lock_guard lock(mutex_);
        snap.sortedNanoseconds.assign(samples_.get(), samples_.get() + filled_);
        snap.lostCount = lostCount_;
        snap.deliveredCount = filled_ - lostCount_;
    }
    std::sort(snap.sortedNanoseconds.begin(), snap.sortedNanoseconds.end());
    return snap;
}

void LatencyRecorder::reset() {
    std::lock_guard lock(mutex_);
    writeIndex_ = 0;
    filled_ = 0;
    lostCount_ = 0;
}

} // namespace velto
