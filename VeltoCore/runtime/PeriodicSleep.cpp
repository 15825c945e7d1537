#include "VeltoCore/runtime/PeriodicSleep.h"

#include <boost/asio/this_coro.hpp>

namespace velto {

asio::awaitable<bool> PeriodicSleep::next() {
    if (onCancel_ == OnCancel::finishTurnThenLook) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (isCancelled(state)) co_return false;
    }
    if (!timer_) timer_ = clock_.timer(co_await asio::this_coro::executor);
    co_await timer_->sleepQuietly(clock_.now().advanced(period_));
    // The timer returns quietly either way; the coroutine's cancellation state tells whether the sleep was
    // cut short.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return !isCancelled(state) || onCancel_ != OnCancel::endLoop;
}

} // namespace velto
