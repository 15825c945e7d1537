#include "VeltoCore/link/FlushSignal.h"

#include "tests/support/VirtualTime.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using test::VirtualTime;

struct FlushSignalTest : ::testing::Test {
    std::shared_ptr<test::Probe<bool>> next(FlushSignal::Ticks& ticks) { return vt.probe(ticks.next()); }

    VirtualTime vt;
    FlushSignal flush;
};

TEST_F(FlushSignalTest, SignalsCollapseIntoOnePendingTick) {
    EXPECT_FALSE(flush.signal());
    EXPECT_FALSE(flush.hasListener());

    auto [ticks, token] = flush.open();
    EXPECT_EQ(token, FlushSignal::Token{1});
    EXPECT_TRUE(flush.hasListener());
    EXPECT_TRUE(flush.isArmed());
    EXPECT_TRUE(flush.signal());
    EXPECT_TRUE(flush.signal());
    EXPECT_TRUE(flush.signal());
    EXPECT_EQ(next(ticks)->value, true);
    auto waiting = next(ticks);
    EXPECT_FALSE(waiting->finished);

    EXPECT_TRUE(flush.signal()); // wakes the waiting listener
    vt.runUntilIdle();
    EXPECT_EQ(waiting->value, true);
    EXPECT_TRUE(flush.hasListener()); // a signal never changes the state
}

TEST_F(FlushSignalTest, ANewListenerEndsTheOldAndOldTokensCannotEndIt) {
    auto first = flush.open();
    auto waiting = next(first.ticks);
    auto second = flush.open();
    vt.runUntilIdle();
    EXPECT_EQ(waiting->value, false);
    EXPECT_EQ(second.token, FlushSignal::Token{2});

    flush.close(first.token);
    EXPECT_TRUE(flush.hasListener());
    EXPECT_TRUE(flush.signal());
    EXPECT_EQ(next(second.ticks)->value, true);

    EXPECT_TRUE(flush.signal());
    flush.close(second.token);
    EXPECT_FALSE(flush.hasListener());
    EXPECT_FALSE(flush.signal());
    // A tick that was pending when the stream ended is still delivered, then the stream ends.
    EXPECT_EQ(next(second.ticks)->value, true);
    EXPECT_EQ(next(second.ticks)->value, false);
    EXPECT_EQ(next(second.ticks)->value, false);
}

// A listener that is gone cannot be woken: signal() reports it while the signal stays armed.
TEST_F(FlushSignalTest, GoneListenerIsReportedBySignal) {
    {
        auto opened = flush.open();
        EXPECT_TRUE(flush.signal());
    }
    EXPECT_TRUE(flush.hasListener());
    EXPECT_FALSE(flush.signal());

    auto [ticks, token] = flush.open();
    auto waiting = next(ticks);
    waiting->cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(waiting->cancelled());
    EXPECT_FALSE(flush.signal());
    flush.close(token);
    EXPECT_FALSE(flush.hasListener());
}

TEST_F(FlushSignalTest, DestroyingTheSignalEndsItsListener) {
    auto signal = std::make_unique<FlushSignal>();
    auto [ticks, token] = signal->open();
    auto waiting = next(ticks);
    signal.reset();
    vt.runUntilIdle();
    EXPECT_EQ(waiting->value, false);
}

asio::awaitable<void> listen(FlushSignal::Ticks ticks, const std::atomic<int64_t>& produced,
                             std::atomic<int64_t>& lastSeen) {
    for (;;) {
        const bool tick = co_await ticks.next();
        if (!tick) co_return;
        lastSeen.store(produced.load());
    }
}

// Producers on several threads: however the ticks collapse, the last signal is never lost.
TEST(FlushSignalThreadedTest, LastSignalAlwaysWakesTheListener) {
    constexpr int kThreads = 4;
    constexpr int kSignals = 2000;
    FlushSignal flush;
    std::atomic<int64_t> produced{0};
    std::atomic<int64_t> lastSeen{-1};
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto [ticks, token] = flush.open();
    std::promise<void> ended;
    asio::co_spawn(io, listen(std::move(ticks), produced, lastSeen),
                   [&ended](std::exception_ptr) { ended.set_value(); });
    std::thread runner([&io] { io.run(); });

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < kSignals; ++i) {
                produced.fetch_add(1);
                flush.signal();
            }
        });
    for (auto& p : producers)
        p.join();
    // The final count is visible to the listener's next wake-up; wait for it (bounded).
    for (int i = 0; i < 5000 && lastSeen.load() != kThreads * kSignals; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lastSeen.load(), kThreads * kSignals);

    flush.close(token);
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    work.reset();
    runner.join();
}

} // namespace
} // namespace velto
