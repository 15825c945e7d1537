#pragma once

// Session stamps read off a sleep clock (the virtual clock in tests), optionally shifted, so each side of a
// simulated link can have a clock of its own that still moves with simulated time.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/runtime/SleepClock.h"

namespace velto::test {

class ClockTimestamps final : public TimestampSource {
public:
    explicit ClockTimestamps(const SleepClock& clock, Duration offset = Duration::zero())
        : clock_(clock)
        , offset_(offset) {}

    LocalTimestamp now() const override { return LocalTimestamp{clock_.now().nanoseconds}.advanced(offset_); }

private:
    const SleepClock& clock_;
    const Duration offset_;
};

} // namespace velto::test
