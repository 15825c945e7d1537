#pragma once

// The product's sleep clock: the continuous clock (CLOCK_BOOTTIME), which keeps counting while the machine is
// suspended, so a pairing window, a half-open link or a silent phone runs out across a suspend as it would
// across the same time awake. Its sleeps are kernel timers on that clock: a deadline that passed during a
// suspend ends the sleep as the machine wakes, and a long sleep wakes the program only once, at its end.

#include "VeltoCore/runtime/SleepClock.h"

namespace velto {

class MonotonicClock final : public SleepClock {
public:
    static constexpr Duration minimumResolution{1};

    SleepInstant now() const override;
    asio::awaitable<void> sleepUntil(SleepInstant deadline) override;
    // One timer re-armed for every sleep: no timer built, nothing allocated, per turn.
    std::unique_ptr<SleepTimer> timer(const asio::any_io_executor& executor) override;
};

} // namespace velto
