#include "VeltoCore/link/LivenessMonitor.h"

#include "VeltoCore/base/Precondition.h"

#include <limits>

namespace velto {

LivenessMonitor::LivenessMonitor(Duration timeout, Duration heartbeatInterval, LocalTimestamp now)
    : timeoutNanoseconds_(timeout.count())
    , heartbeatIntervalNanoseconds_(heartbeatInterval.count())
    , lastInbound_(now)
    , lastHeartbeatSent_(now) {
    // A zero or negative interval would make a heartbeat due on every tick.
    precondition(heartbeatIntervalNanoseconds_ > 0, "the heartbeat interval must be positive");
    precondition(heartbeatIntervalNanoseconds_ <= std::numeric_limits<int64_t>::max() / 2,
                 "twice the heartbeat interval must fit in 64 bits");
    precondition(timeoutNanoseconds_ > 2 * heartbeatIntervalNanoseconds_,
                 "the timeout must exceed twice the heartbeat interval");
}

void LivenessMonitor::noteInbound(LocalTimestamp at) {
    lastInbound_ = at;
    hasExpired_ = false;
}

void LivenessMonitor::noteHeartbeatSent(LocalTimestamp at) {
    lastHeartbeatSent_ = at;
}

bool LivenessMonitor::shouldSendHeartbeat(LocalTimestamp at) const {
    return at.durationSince(lastHeartbeatSent_).count() >= heartbeatIntervalNanoseconds_;
}

int64_t LivenessMonitor::silenceNanoseconds(LocalTimestamp at) const {
    return at.durationSince(lastInbound_).count();
}

bool LivenessMonitor::checkExpiry(LocalTimestamp at) {
    if (hasExpired_) return false;
    if (silenceNanoseconds(at) < timeoutNanoseconds_) return false;
    hasExpired_ = true;
    return true;
}

void LivenessMonitor::reset(LocalTimestamp at) {
    lastInbound_ = lastHeartbeatSent_ = at;
    hasExpired_ = false;
}

} // namespace velto
