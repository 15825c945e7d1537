#include "VeltoCore/link/ClockSynchronizer.h"

#include "VeltoCore/base/Precondition.h"

#include <algorithm>
#include <limits>
#include <string>

namespace velto {
namespace {

// Peer stamps are arbitrary 64-bit values: differences are taken in 128 bits so nothing overflows.
using Wide = __int128;
constexpr Wide kMin = std::numeric_limits<int64_t>::min();
constexpr Wide kMax = std::numeric_limits<int64_t>::max();

bool fits(Wide v) {
    return v >= kMin && v <= kMax;
}
int64_t saturate(Wide v) {
    return int64_t(std::clamp(v, kMin, kMax));
}

std::string describe(TimeSyncError::Kind kind, int64_t roundTrip) {
    switch (kind) {
    case TimeSyncError::Kind::negativeRoundTrip:
        return "negativeRoundTrip(" + std::to_string(roundTrip) + ")";
    case TimeSyncError::Kind::inconsistentTimestamps:
        return "inconsistentTimestamps";
    case TimeSyncError::Kind::outOfRange:
        return "outOfRange";
    }
    return "outOfRange";
}

} // namespace

TimeSyncError::TimeSyncError(Kind kind, int64_t roundTrip)
    : VeltoError(describe(kind, roundTrip))
    , kind_(kind)
    , roundTrip_(roundTrip) {}

ClockSynchronizer::ClockSynchronizer(int windowSize)
    : windowSize_(windowSize) {
    precondition(windowSize >= 1, "a clock synchroniser needs a window of at least one sample");
    window_.reserve(size_t(windowSize));
}

TimeSyncSample ClockSynchronizer::ingest(int64_t originate, int64_t receive, int64_t transmit,
                                         int64_t destination) {
    if (transmit < receive) throw TimeSyncError::inconsistentTimestamps();
    const Wide t0 = originate, t1 = receive, t2 = transmit, t3 = destination;
    const Wide roundTrip = (t3 - t0) - (t2 - t1);
    if (roundTrip < 0 && fits(roundTrip)) throw TimeSyncError::negativeRoundTrip(int64_t(roundTrip));
    // Truncates toward zero, as 128-bit division does.
    const Wide offset = ((t1 - t0) + (t2 - t3)) / 2;
    if (!fits(roundTrip) || !fits(offset)) throw TimeSyncError::outOfRange();

    const TimeSyncSample sample{int64_t(offset), int64_t(roundTrip)};
    window_.push_back(sample);
    if (window_.size() > size_t(windowSize_)) window_.erase(window_.begin(), window_.end() - windowSize_);
    return sample;
}

std::optional<TimeSyncSample> ClockSynchronizer::bestSample() const {
    if (window_.empty()) return std::nullopt;
    // Among equal round trips the oldest wins.
    return *std::min_element(window_.begin(), window_.end(), [](const auto& a, const auto& b) {
        return a.roundTripNanoseconds < b.roundTripNanoseconds;
    });
}

std::optional<int64_t> ClockSynchronizer::offsetNanoseconds() const {
    const auto best = bestSample();
    if (!best) return std::nullopt;
    return best->offsetNanoseconds;
}

std::optional<int64_t> ClockSynchronizer::uncertaintyNanoseconds() const {
    const auto best = bestSample();
    if (!best) return std::nullopt;
    return best->roundTripNanoseconds / 2;
}

std::optional<int64_t> ClockSynchronizer::offsetSpreadNanoseconds() const {
    if (window_.empty()) return std::nullopt;
    const auto [lo, hi] =
        std::minmax_element(window_.begin(), window_.end(), [](const auto& a, const auto& b) {
            return a.offsetNanoseconds < b.offsetNanoseconds;
        });
    return saturate(Wide(hi->offsetNanoseconds) - Wide(lo->offsetNanoseconds));
}

std::optional<LocalTimestamp> ClockSynchronizer::localTime(RemoteTimestamp remote) const {
    const auto offset = offsetNanoseconds();
    if (!offset) return std::nullopt;
    // A garbled stamp far outside the clock's range lands on the nearest representable instant.
    return LocalTimestamp{saturate(Wide(remote.nanoseconds) - *offset)};
}

std::optional<Duration> ClockSynchronizer::oneWayLatency(RemoteTimestamp remoteSend,
                                                         LocalTimestamp localArrival) const {
    const auto offset = offsetNanoseconds();
    if (!offset) return std::nullopt;
    return Duration(saturate(Wide(localArrival.nanoseconds) - (Wide(remoteSend.nanoseconds) - *offset)));
}

} // namespace velto
