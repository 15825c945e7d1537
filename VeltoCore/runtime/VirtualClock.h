#pragma once

// A clock whose time moves only when its owner advances it, so heartbeats, back-offs, time-outs and periodic
// ticks run on simulated time: a two-minute window passes in microseconds, deterministically.
//
// Tests hand it the io_contexts their tasks run on (drive()); every advance then releases the due sleepers in
// deadline order and runs those contexts until nothing is ready, so the woken tasks have done their turn (and
// registered their next sleeps) when the advance returns. Advance from the test's own thread, not from a
// task.

#include "VeltoCore/runtime/SleepClock.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace velto {

using VirtualInstant = SleepInstant;

class VirtualClock final : public SleepClock {
public:
    static constexpr Duration minimumResolution{1};

    explicit VirtualClock(VirtualInstant start = {});
    // Sleepers still waiting are ended with the cancellation error.
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // The contexts that advancing runs until idle (single-threaded contexts run by the test's thread).
    void drive(asio::io_context& context);

    SleepInstant now() const override;
    int64_t sleeperCount() const;

    // Returns when the clock reaches `until`; throws the cancellation error when the task is cancelled first.
    // The tolerance is accepted and ignored.
    asio::awaitable<void> sleep(VirtualInstant until, std::optional<Duration> tolerance = std::nullopt);
    asio::awaitable<void> sleepUntil(SleepInstant deadline) override;

    // Moves the clock (never backwards), wakes every due sleeper and runs the driven contexts until idle.
    template <typename Rep, typename Period> void advance(std::chrono::duration<Rep, Period> by) {
        advance(now().advanced(by));
    }
    void advance(VirtualInstant to);
    // False when nothing sleeps; otherwise advances to the earliest deadline and returns true.
    bool advanceToNextDeadline();
    // Whether at least `atLeast` sleepers are registered, letting the driven contexts run up to `maxYields`
    // ready handlers first (one per yield). `maxYields` must not be negative.
    bool waitForSleepers(int64_t atLeast, int maxYields);
    // Runs the driven contexts until no handler is ready.
    void runUntilIdle();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velto
