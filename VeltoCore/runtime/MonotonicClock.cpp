#include "VeltoCore/runtime/MonotonicClock.h"

#include "VeltoCore/base/TimestampSource.h"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <sys/timerfd.h>
#include <unistd.h>

namespace velto {

namespace {

// A timer on the boot clock itself. The kernel counts suspended time toward it, so a deadline that passes
// while the machine sleeps ends the wait as it wakes, without the timer looking at the clock now and then
// (which would wake an idle program every second).
//
// That timer is a descriptor. A process that has run out of them still sleeps: on the reactor's own timer, in
// steps of at most a second that each read the boot clock again, so a suspend delays the end by one step at
// most. The reactor exists by then, as the descriptor's service made it when this timer was built.
class BootClockTimer final : public SleepTimer {
public:
    static constexpr auto kFallbackStep = std::chrono::seconds(1);

    BootClockTimer(SleepClock& clock, const asio::any_io_executor& executor)
        : SleepTimer(clock)
        , descriptor_(executor)
        , fallback_(executor) {
        open();
    }

    asio::awaitable<void> sleepQuietly(SleepInstant deadline) override {
        if (!arm(deadline)) return stepped(deadline, true);
        // The wait itself, not a coroutine around it; its error (a cancellation) lands in `ignored_` rather
        // than being thrown and caught.
        return descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ignored_));
    }

    // Throws asio's operation_aborted when cancelled.
    asio::awaitable<void> sleep(SleepInstant deadline) {
        if (!arm(deadline)) return stepped(deadline, false);
        return descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }

private:
    // False when no descriptor could be had; a later sleep tries again.
    bool open() {
        if (descriptor_.is_open()) return true;
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return false;
        boost::system::error_code failed;
        descriptor_.assign(fd, failed);
        if (!failed) return true;
        ::close(fd);
        return false;
    }

    // False when the sleep has to do without the descriptor.
    bool arm(SleepInstant deadline) {
        if (!open()) return false;
        // Setting the time also clears an expiry left from the last sleep, so the descriptor is readable only
        // once this deadline passes. A zero time would disarm it: a deadline at or before the clock's origin
        // is one nanosecond after it, long past.
        const int64_t at = deadline.nanoseconds > 0 ? deadline.nanoseconds : 1;
        itimerspec spec{};
        spec.it_value.tv_sec = time_t(at / 1'000'000'000);
        spec.it_value.tv_nsec = long(at % 1'000'000'000);
        return ::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
    }

    asio::awaitable<void> stepped(SleepInstant deadline, bool quiet) {
        for (;;) {
            // A quiet sleep of a cancelled task returns rather than letting the next wait throw. Awaited into
            // a named local: g++ 12 miscompiles a co_await in a condition whose branch leaves.
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (quiet && isCancelled(state)) co_return;
            const Duration left = clock_.now().durationTo(deadline);
            if (left <= Duration::zero()) co_return;
            fallback_.expires_after(std::min<Duration>(left, kFallbackStep));
            boost::system::error_code ended;
            co_await fallback_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
            if (ended != asio::error::operation_aborted) continue;
            if (quiet) co_return;
            throw boost::system::system_error(ended);
        }
    }

    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer fallback_;
    boost::system::error_code ignored_;
};

} // namespace

SleepInstant MonotonicClock::now() const {
    return {continuousNanoseconds()};
}

std::unique_ptr<SleepTimer> MonotonicClock::timer(const asio::any_io_executor& executor) {
    return std::make_unique<BootClockTimer>(*this, executor);
}

asio::awaitable<void> MonotonicClock::sleepUntil(SleepInstant deadline) {
    BootClockTimer timer(*this, co_await asio::this_coro::executor);
    co_await timer.sleep(deadline);
}

} // namespace velto
