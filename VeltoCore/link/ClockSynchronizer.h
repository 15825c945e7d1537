#pragma once

// Estimates the peer's clock offset from NTP-style round trips: the sample with the smallest round trip in a
// sliding window wins. Holds no clock: all four stamps are passed in.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/base/VeltoError.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

struct TimeSyncSample {
    int64_t offsetNanoseconds = 0;    // peer minus local; positive when the peer reads ahead
    int64_t roundTripNanoseconds = 0; // network round trip without the peer's own processing; never negative
    bool operator==(const TimeSyncSample&) const = default;
};

class TimeSyncError : public VeltoError {
public:
    enum class Kind {
        negativeRoundTrip,
        inconsistentTimestamps,
        // Stamps so far apart that the offset or round trip does not fit 64 bits: no real clock, a garbled
        // reply.
        outOfRange,
    };

    static TimeSyncError negativeRoundTrip(int64_t roundTrip) { return {Kind::negativeRoundTrip, roundTrip}; }
    static TimeSyncError inconsistentTimestamps() { return {Kind::inconsistentTimestamps, 0}; }
    static TimeSyncError outOfRange() { return {Kind::outOfRange, 0}; }

    Kind kind() const { return kind_; }
    // The computed round trip of negativeRoundTrip.
    int64_t roundTripNanoseconds() const { return roundTrip_; }
    bool operator==(const TimeSyncError& o) const { return kind_ == o.kind_ && roundTrip_ == o.roundTrip_; }

private:
    TimeSyncError(Kind kind, int64_t roundTrip);
    Kind kind_;
    int64_t roundTrip_;
};

class ClockSynchronizer {
public:
    // A window of fewer than one sample is a programming error.
    explicit ClockSynchronizer(int windowSize);

    // Stamps: originate (t0, local), receive (t1, peer), transmit (t2, peer), destination (t3, local).
    // Throws TimeSyncError and leaves the window unchanged when the sample is refused.
    TimeSyncSample ingest(int64_t originate, int64_t receive, int64_t transmit, int64_t destination);

    const std::vector<TimeSyncSample>& window() const { return window_; }
    int windowSize() const { return windowSize_; }

    // Every query answers none while the window is empty.
    std::optional<TimeSyncSample> bestSample() const;
    std::optional<int64_t> offsetNanoseconds() const;
    std::optional<int64_t> uncertaintyNanoseconds() const;
    std::optional<int64_t> offsetSpreadNanoseconds() const;
    std::optional<LocalTimestamp> localTime(RemoteTimestamp remote) const;
    std::optional<Duration> oneWayLatency(RemoteTimestamp remoteSend, LocalTimestamp localArrival) const;

    bool operator==(const ClockSynchronizer&) const = default;

private:
    std::vector<TimeSyncSample> window_;
    int windowSize_;
};

} // namespace velto

template <> struct std::hash<velto::TimeSyncSample> {
    std::size_t operator()(const velto::TimeSyncSample& s) const noexcept {
        std::size_t seed = std::hash<int64_t>{}(s.offsetNanoseconds);
        velto::hashCombine(seed, std::hash<int64_t>{}(s.roundTripNanoseconds));
        return seed;
    }
};
