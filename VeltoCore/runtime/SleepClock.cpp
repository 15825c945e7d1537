#include "VeltoCore/runtime/SleepClock.h"

#include "VeltoCore/runtime/CompletionOnce.h"

namespace velto {

asio::awaitable<void> SleepClock::sleepFor(Duration d) {
    co_await sleepUntil(now().advanced(d));
}

std::unique_ptr<SleepTimer> SleepClock::timer(const asio::any_io_executor&) {
    return std::make_unique<SleepTimer>(*this);
}

asio::awaitable<bool> sleepQuietly(SleepClock& clock, SleepInstant deadline) {
    try {
        co_await clock.sleepUntil(deadline);
        co_return true;
    } catch (...) {
        if (!isCancellation(std::current_exception())) throw;
    }
    co_return false;
}

asio::awaitable<void> SleepTimer::sleepQuietly(SleepInstant deadline) {
    co_await velto::sleepQuietly(clock_, deadline);
}

asio::awaitable<bool> cancelledNow() {
    co_return isCancelled(co_await asio::this_coro::cancellation_state);
}

} // namespace velto
