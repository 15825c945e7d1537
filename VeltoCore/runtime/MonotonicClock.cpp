#include "VeltoCore/runtime/MonotonicClock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

SleepInstant MonotonicClock::now() const {
    return {wholeNanoseconds(std::chrono::steady_clock::now().time_since_epoch())};
}

asio::awaitable<void> MonotonicClock::sleepUntil(SleepInstant deadline) {
    asio::steady_timer timer(
        co_await asio::this_coro::executor,
        std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(Duration(deadline.nanoseconds))));
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace velto
