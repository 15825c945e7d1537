#pragma once

// The product's sleep clock: Asio's steady timer on the running coroutine's executor.

#include "VeltoCore/runtime/SleepClock.h"

namespace velto {

// Forwards to the platform's monotonic clock. Linux's steady clock stops while the machine is suspended,
// where the continuous clock it stands in for keeps counting: a sleep across a suspend ends that much later.
class MonotonicClock final : public SleepClock {
public:
    static constexpr Duration minimumResolution{1};

    SleepInstant now() const override;
    asio::awaitable<void> sleepUntil(SleepInstant deadline) override;
};

} // namespace velto
