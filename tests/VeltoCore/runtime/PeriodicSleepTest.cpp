#include "VeltoCore/runtime/PeriodicSleep.h"

#include "VeltoCore/runtime/MonotonicClock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using OnCancel = PeriodicSleep::OnCancel;

// On the real clock the loop's timer returns quietly when cancelled, so each way of meeting the
// cancellation has to be read from the coroutine's state: what next() answers once the sleep is cut short,
// and for finishTurnThenLook at the turn after.
TEST(PeriodicSleepTest, ACancelledSleepEndsTheLoopTheWayItsLoopAsks) {
    struct Case {
        OnCancel onCancel;
        int calls;
        std::vector<bool> answers;
    };
    const Case cases[] = {
        {OnCancel::endLoop, 1, {false}},
        {OnCancel::finishTurn, 1, {true}},
        {OnCancel::finishTurnThenLook, 2, {true, false}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        MonotonicClock clock;
        asio::cancellation_signal cancel;
        std::vector<bool> answers;
        std::exception_ptr ended;
        auto loop = [&]() -> asio::awaitable<void> {
            co_await asio::this_coro::throw_if_cancelled(false);
            PeriodicSleep every(clock, 1h, c.onCancel);
            // The posted emit runs once the loop sleeps.
            asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
            for (int i = 0; i < c.calls; ++i) {
                const bool turn = co_await every.next();
                answers.push_back(turn);
            }
        };
        asio::co_spawn(io, loop(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
        io.run_for(10s);
        EXPECT_EQ(answers, c.answers) << int(c.onCancel);
        EXPECT_FALSE(ended) << int(c.onCancel);
    }
}

} // namespace
} // namespace velto
