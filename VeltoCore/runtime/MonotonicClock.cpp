#include "VeltoCore/runtime/MonotonicClock.h"

#include "VeltoCore/base/TimestampSource.h"

#include <algorithm>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

namespace {

struct ContinuousClock {
    using duration = Duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(continuousNanoseconds())); }
};

struct CheckedWaits {
    static Duration to_wait_duration(const Duration& d) {
        return std::min(d, MonotonicClock::longestUncheckedWait);
    }
    static Duration to_wait_duration(const ContinuousClock::time_point& t) {
        return to_wait_duration(asio::wait_traits<ContinuousClock>::to_wait_duration(t));
    }
};

using ContinuousTimer = asio::basic_waitable_timer<ContinuousClock, CheckedWaits>;

class ContinuousSleepTimer final : public SleepTimer {
public:
    ContinuousSleepTimer(SleepClock& clock, const asio::any_io_executor& executor)
        : SleepTimer(clock)
        , timer_(executor) {}

    asio::awaitable<void> sleepQuietly(SleepInstant deadline) override {
        timer_.expires_at(ContinuousClock::time_point(Duration(deadline.nanoseconds)));
        // The wait itself, not a coroutine around it; its error (a cancellation) lands in `ignored_` rather
        // than being thrown and caught.
        return timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored_));
    }

private:
    ContinuousTimer timer_;
    boost::system::error_code ignored_;
};

} // namespace

SleepInstant MonotonicClock::now() const {
    return {continuousNanoseconds()};
}

std::unique_ptr<SleepTimer> MonotonicClock::timer(const asio::any_io_executor& executor) {
    return std::make_unique<ContinuousSleepTimer>(*this, executor);
}

asio::awaitable<void> MonotonicClock::sleepUntil(SleepInstant deadline) {
    ContinuousTimer timer(co_await asio::this_coro::executor,
                          ContinuousClock::time_point(Duration(deadline.nanoseconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace velto
