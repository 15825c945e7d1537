#include "VeltoCore/runtime/VirtualClock.h"

#include "tests/support/VirtualTime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::VirtualTime;

asio::awaitable<void> sleepAndRecord(VirtualClock& clock, VirtualInstant until, std::vector<int64_t>& woken) {
    co_await clock.sleep(until);
    woken.push_back(clock.now().nanoseconds);
}

asio::awaitable<void> sleepUntil(VirtualClock& clock, VirtualInstant until) {
    co_await clock.sleep(until);
}

TEST(VirtualClockTest, DeadlineAtOrBeforeNowReturnsAtOnce) {
    VirtualTime vt(VirtualInstant{50});
    for (int64_t deadline : {50, 10, -5}) {
        auto p = vt.probe(sleepUntil(vt.clock, {deadline}));
        EXPECT_TRUE(p->succeeded()) << deadline;
        EXPECT_EQ(vt.clock.sleeperCount(), 0);
    }
}

TEST(VirtualClockTest, AdvanceWakesOnlyDueSleepersThenNextDeadline) {
    VirtualTime vt;
    std::vector<int64_t> woken;
    auto first = vt.probe(sleepAndRecord(vt.clock, {100}, woken));
    auto second = vt.probe(sleepAndRecord(vt.clock, {200}, woken));
    EXPECT_EQ(vt.clock.sleeperCount(), 2);

    vt.clock.advance(VirtualInstant{150});
    EXPECT_TRUE(first->succeeded());
    EXPECT_FALSE(second->finished);
    EXPECT_EQ(vt.clock.now(), VirtualInstant{150});
    EXPECT_EQ(vt.clock.sleeperCount(), 1);

    EXPECT_TRUE(vt.clock.advanceToNextDeadline());
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(vt.clock.now(), VirtualInstant{200});
    EXPECT_FALSE(vt.clock.advanceToNextDeadline());
    EXPECT_EQ(vt.clock.now(), VirtualInstant{200});
    EXPECT_EQ(woken, (std::vector<int64_t>{150, 200}));
}

TEST(VirtualClockTest, SleepersDueInOneAdvanceWakeInDeadlineOrder) {
    VirtualTime vt;
    std::vector<int64_t> order;
    auto record = [&](int64_t deadline) -> asio::awaitable<void> {
        co_await vt.clock.sleep({deadline});
        order.push_back(deadline);
    };
    // Registered out of order; two share a deadline and keep their registration order.
    std::vector<std::shared_ptr<test::Probe<void>>> probes;
    for (int64_t d : {300, 100, 200, 100})
        probes.push_back(vt.probe(record(d)));
    vt.clock.advance(VirtualInstant{1000});
    EXPECT_EQ(order, (std::vector<int64_t>{100, 100, 200, 300}));
}

TEST(VirtualClockTest, NeverMovesBackwards) {
    VirtualTime vt(VirtualInstant{500});
    auto p = vt.probe(sleepUntil(vt.clock, {600}));
    vt.clock.advance(VirtualInstant{100});
    EXPECT_EQ(vt.clock.now(), VirtualInstant{500});
    EXPECT_FALSE(p->finished);
    EXPECT_EQ(vt.clock.sleeperCount(), 1);
}

TEST(VirtualClockTest, AdvanceByTruncatesToWholeNanoseconds) {
    struct Case {
        std::chrono::duration<double, std::nano> by;
        int64_t moved;
    };
    for (const auto& c : {Case{1.5s, 1'500'000'000}, Case{std::chrono::duration<double, std::nano>(2.9), 2},
                          Case{std::chrono::duration<double, std::nano>(-0.5), 0}}) {
        VirtualTime vt(VirtualInstant{1000});
        vt.clock.advance(c.by);
        EXPECT_EQ(vt.clock.now().nanoseconds, 1000 + c.moved) << c.by.count();
    }
    EXPECT_EQ(wholeNanoseconds(std::chrono::duration<double, std::atto>(999)), 0);
    EXPECT_EQ(wholeNanoseconds(std::chrono::duration<double, std::nano>(-2.9)), -2);
    EXPECT_EQ(VirtualInstant{10}.durationTo(VirtualInstant{4}), -6ns);
}

TEST(VirtualClockTest, CancellingASleeperRemovesIt) {
    VirtualTime vt;
    auto p = vt.probe(sleepUntil(vt.clock, {100}));
    auto other = vt.probe(sleepUntil(vt.clock, {100}));
    ASSERT_EQ(vt.clock.sleeperCount(), 2);

    p->cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(p->cancelled());
    EXPECT_EQ(vt.clock.sleeperCount(), 1);

    vt.clock.advance(VirtualInstant{200});
    EXPECT_TRUE(other->succeeded());
    EXPECT_TRUE(p->cancelled());
}

TEST(VirtualClockTest, TaskCancelledBeforeSleepingFailsWithoutRegistering) {
    VirtualTime vt;
    auto body = [&]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await vt.clock.sleep({100});
    };
    auto p = test::spawnProbe(vt.io, body());
    vt.io.poll_one(); // the coroutine starts and yields before its sleep
    p->cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(p->cancelled());
    EXPECT_EQ(vt.clock.sleeperCount(), 0);
}

TEST(VirtualClockTest, WaitForSleepersGivesTasksTheirTurns) {
    VirtualTime vt;
    EXPECT_TRUE(vt.clock.waitForSleepers(0, 0));
    EXPECT_FALSE(vt.clock.waitForSleepers(1, 0));

    auto body = [&]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await vt.clock.sleep({100});
    };
    auto p = test::spawnProbe(vt.io, body());
    EXPECT_FALSE(vt.clock.waitForSleepers(1, 1));
    EXPECT_TRUE(vt.clock.waitForSleepers(1, 10));
    EXPECT_THROW(vt.clock.waitForSleepers(1, -1), std::invalid_argument);
}

// A periodic loop as the product writes it: the next deadline is "now + period", taken each turn.
asio::awaitable<void> tick(SleepClock& clock, Duration period, int& ticks) {
    for (;;) {
        const bool reached = co_await sleepQuietly(clock, clock.now().advanced(period));
        if (!reached) co_return;
        ++ticks;
    }
}

TEST(VirtualClockTest, PeriodicLoopTicksOncePerPeriodAndStopsQuietly) {
    VirtualTime vt;
    int ticks = 0;
    auto p = vt.probe(tick(vt.clock, 250ms, ticks));
    for (int i = 0; i < 4; ++i)
        vt.clock.advance(250ms);
    EXPECT_EQ(ticks, 4);
    vt.clock.advance(1s); // one wake-up per advance: the loop only re-arms after it has run
    EXPECT_EQ(ticks, 5);

    p->cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(p->succeeded()); // sleepQuietly turned the cancellation into a normal return
    EXPECT_EQ(vt.clock.sleeperCount(), 0);
}

TEST(VirtualClockTest, DestroyingTheClockEndsItsSleepers) {
    asio::io_context io;
    std::shared_ptr<test::Probe<void>> p;
    {
        VirtualClock clock;
        clock.drive(io);
        p = test::spawnProbe(io, sleepUntil(clock, {100}));
        clock.runUntilIdle();
        EXPECT_EQ(clock.sleeperCount(), 1);
    }
    io.restart();
    io.run();
    EXPECT_TRUE(p->cancelled());
}

} // namespace
} // namespace velto
