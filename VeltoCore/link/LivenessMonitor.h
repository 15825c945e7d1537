#pragma once

// Silence bookkeeping for one link: when something last arrived, whether a heartbeat is due, and one expiry
// per silence. Reads no clock: every call takes the current stamp.

#include "VeltoCore/base/Timestamp.h"

#include <cstdint>

namespace velto {

class LivenessMonitor {
public:
    // The interval must be positive and the timeout more than twice the interval; anything else is a
    // programming error.
    LivenessMonitor(Duration timeout, Duration heartbeatInterval, LocalTimestamp now);

    void noteInbound(LocalTimestamp at);
    void noteHeartbeatSent(LocalTimestamp at);
    bool shouldSendHeartbeat(LocalTimestamp at) const;
    int64_t silenceNanoseconds(LocalTimestamp at) const;
    // True once when the silence reaches the timeout; an arrival or a reset re-arms it.
    bool checkExpiry(LocalTimestamp at);
    void reset(LocalTimestamp at);

    bool isExpired() const { return hasExpired_; }
    int64_t timeoutNanoseconds() const { return timeoutNanoseconds_; }
    int64_t heartbeatIntervalNanoseconds() const { return heartbeatIntervalNanoseconds_; }
    LocalTimestamp lastInbound() const { return lastInbound_; }
    LocalTimestamp lastHeartbeatSent() const { return lastHeartbeatSent_; }

    bool operator==(const LivenessMonitor&) const = default;

private:
    int64_t timeoutNanoseconds_;
    int64_t heartbeatIntervalNanoseconds_;
    LocalTimestamp lastInbound_;
    LocalTimestamp lastHeartbeatSent_;
    bool hasExpired_ = false;
};

} // namespace velto
