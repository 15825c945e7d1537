#include "VeltoCore/runtime/MonotonicClock.h"

#include "VeltoCore/base/TimestampSource.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace velto {

namespace {

// A timer on the boot clock itself. The kernel counts suspended time toward it, so a deadline that passes
// while the machine sleeps ends the wait as it wakes, without the timer looking at the clock now and then
// (which would wake an idle program every second).
class BootClockTimer final : public SleepTimer {
public:
    BootClockTimer(SleepClock& clock, const asio::any_io_executor& executor)
        : SleepTimer(clock)
        , descriptor_(executor) {
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
        try {
            descriptor_.assign(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }

    asio::awaitable<void> sleepQuietly(SleepInstant deadline) override {
        arm(deadline);
        // The wait itself, not a coroutine around it; its error (a cancellation) lands in `ignored_` rather
        // than being thrown and caught.
        return descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ignored_));
    }

    // Throws asio's operation_aborted when cancelled.
    asio::awaitable<void> sleep(SleepInstant deadline) {
        arm(deadline);
        return descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }

private:
    void arm(SleepInstant deadline) {
        // Setting the time also clears an expiry left from the last sleep, so the descriptor is readable only
        // once this deadline passes. A zero time would disarm it: a deadline at or before the clock's origin
        // is one nanosecond after it, long past.
        const int64_t at = deadline.nanoseconds > 0 ? deadline.nanoseconds : 1;
        itimerspec spec{};
        spec.it_value.tv_sec = time_t(at / 1'000'000'000);
        spec.it_value.tv_nsec = long(at % 1'000'000'000);
        if (::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }

    asio::posix::stream_descriptor descriptor_;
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
