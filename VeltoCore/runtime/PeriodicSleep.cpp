#include "VeltoCore/runtime/PeriodicSleep.h"

#include <boost/asio/this_coro.hpp>

namespace velto {

asio::awaitable<bool> PeriodicSleep::next() {
    if (onCancel_ == OnCancel::finishTurnThenLook) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (isCancelled(state)) co_return false;
    }
    const bool slept = co_await sleepQuietly(clock_, clock_.now().advanced(period_));
    co_return slept || onCancel_ != OnCancel::endLoop;
}

} // namespace velto
