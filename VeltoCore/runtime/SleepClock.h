#pragma once

// The clock that clocked loops and time-outs sleep on: the monotonic clock in the product, the virtual clock
// in tests. Code takes a SleepClock& and never reads a clock of its own, so its waits can run on simulated
// time.

#include "VeltoCore/base/Timestamp.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>

namespace velto {

namespace asio = boost::asio;

// A duration as whole nanoseconds, anything below one nanosecond truncated toward zero.
template <typename Rep, typename Period>
constexpr int64_t wholeNanoseconds(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<Duration>(d).count();
}

// A point on one sleep clock's time line, in nanoseconds from that clock's own origin.
struct SleepInstant {
    int64_t nanoseconds = 0;

    template <typename Rep, typename Period>
    constexpr SleepInstant advanced(std::chrono::duration<Rep, Period> d) const {
        return {int64_t(uint64_t(nanoseconds) + uint64_t(wholeNanoseconds(d)))};
    }
    // From this instant to `other`: negative when `other` is earlier.
    constexpr Duration durationTo(SleepInstant other) const {
        return Duration(int64_t(uint64_t(other.nanoseconds) - uint64_t(nanoseconds)));
    }
    constexpr auto operator<=>(const SleepInstant&) const = default;
};

class SleepTimer;

class SleepClock {
public:
    virtual ~SleepClock() = default;

    virtual SleepInstant now() const = 0;
    // Returns once the clock reaches `deadline` (at once when it has passed). Throws asio's operation_aborted
    // when the calling task is cancelled first.
    virtual asio::awaitable<void> sleepUntil(SleepInstant deadline) = 0;

    asio::awaitable<void> sleepFor(Duration d);

    // A timer on this clock for a loop that sleeps again and again on `executor`: each sleep re-arms the same
    // timer instead of building one. Owned and used by one task at a time, on `executor`.
    virtual std::unique_ptr<SleepTimer> timer(const asio::any_io_executor& executor);
};

// One sleeper's reusable timer (SleepClock::timer); unless a clock has a cheaper way, it sleeps on the clock.
class SleepTimer {
public:
    explicit SleepTimer(SleepClock& clock)
        : clock_(clock) {}
    virtual ~SleepTimer() = default;
    SleepTimer(const SleepTimer&) = delete;
    SleepTimer& operator=(const SleepTimer&) = delete;

    // As sleepQuietly(clock, deadline), for loops that check their cancellation themselves: a cancelled
    // sleep just returns (the task stays cancelled). One sleep at a time.
    virtual asio::awaitable<void> sleepQuietly(SleepInstant deadline);

protected:
    SleepClock& clock_;
};

// For loops where an interrupted sleep is not an error: true when the deadline was reached, false when the
// sleep was cancelled. The coroutine stays cancelled, so its next co_await throws; check the result and
// leave.
asio::awaitable<bool> sleepQuietly(SleepClock& clock, SleepInstant deadline);

// Whether the running coroutine has been asked to stop. Reading the state does not throw, unlike awaiting:
//     if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
inline bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// The same for the running coroutine, as an awaitable: `if (co_await cancelledNow()) co_return;`.
asio::awaitable<bool> cancelledNow();

} // namespace velto

template <> struct std::hash<velto::SleepInstant> {
    std::size_t operator()(velto::SleepInstant t) const noexcept {
        return std::hash<int64_t>{}(t.nanoseconds);
    }
};
