#pragma once

#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "net/NetError.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>

namespace velto {

// Runs `operation` (a callable returning an awaitable) against a timer. The first to finish decides: the
// operation's value or error, or NetError::timedOut when the time passes first. The loser only receives
// cancellation, and the call returns once both have ended, so an operation that ignores cancellation holds
// it. Cancelling the caller cancels both; the call then ends with the operation's error or operation_aborted.
template <class Operation>
auto withDeadline(Duration duration, Operation operation)
    -> boost::asio::awaitable<typename std::invoke_result_t<Operation&>::value_type> {
    namespace asio = boost::asio;
    using T = typename std::invoke_result_t<Operation&>::value_type;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, operation(), asio::deferred), timer.async_wait(asio::deferred));
    if constexpr (std::is_void_v<T>) {
        auto [order, opError, timerError] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (opError) std::rethrow_exception(opError);
            co_return;
        }
        if (!timerError) throw NetError::timedOut();
        if (opError) std::rethrow_exception(opError);
        throw boost::system::system_error(asio::error::operation_aborted);
    } else {
        auto [order, opError, value, timerError] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (opError) std::rethrow_exception(opError);
            co_return std::move(value);
        }
        if (!timerError) throw NetError::timedOut();
        if (opError) std::rethrow_exception(opError);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// The same race against a sleep on `clock`, so time-outs can run on a virtual clock in tests.
template <class Operation>
auto withDeadline(SleepClock& clock, Duration duration, Operation operation)
    -> boost::asio::awaitable<typename std::invoke_result_t<Operation&>::value_type> {
    namespace asio = boost::asio;
    using T = typename std::invoke_result_t<Operation&>::value_type;
    static_assert(!std::is_void_v<T>, "a void operation has no clocked form yet");
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, operation(), asio::deferred),
        asio::co_spawn(executor, clock.sleepFor(duration), asio::deferred));
    auto [order, opError, value, sleepError] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (opError) std::rethrow_exception(opError);
        co_return std::move(value);
    }
    if (!sleepError) throw NetError::timedOut();
    if (opError) std::rethrow_exception(opError);
    throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace velto
