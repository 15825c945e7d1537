#include "VeltoCore/runtime/TaskHandle.h"

#include "VeltoCore/base/VeltoError.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/VirtualTime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::VirtualTime;

TEST(TaskHandleTest, EscapingFailuresAreLoggedCancellationsAreNot) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases{
        {"typed", [] { throw VeltoError("closed"); }, {"task typed failed: closed"}},
        {"plain", [] { throw std::runtime_error("boom"); }, {"task plain failed: boom"}},
        {"clean", [] {}, {}},
    };
    for (const auto& c : cases) {
        test::ScopedLogCapture capture;
        VirtualTime vt;
        auto task = TaskHandle::spawn(vt.io.get_executor(), c.name, [&c, &vt]() -> asio::awaitable<void> {
            co_await vt.clock.sleepFor(1s);
            c.fail();
        });
        vt.runUntilIdle();
        EXPECT_FALSE(task.isFinished());
        vt.clock.advance(1s);
        EXPECT_TRUE(task.isFinished());
        EXPECT_EQ(capture->texts("task"), c.logged) << c.name;
    }
}

TEST(TaskHandleTest, CancelEndsTheTaskQuietlyAndJoinReturns) {
    test::ScopedLogCapture capture;
    VirtualTime vt;
    auto state = std::make_shared<int>(0);
    auto task = TaskHandle::spawn(vt.io.get_executor(), "sleeper", [state, &vt]() -> asio::awaitable<void> {
        co_await vt.clock.sleepFor(1h);
        *state = 1; // never reached
    });
    auto joiner = vt.probe(task.join());
    EXPECT_FALSE(joiner->finished);

    task.cancel();
    task.cancel(); // a second request changes nothing
    vt.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(joiner->succeeded());
    EXPECT_EQ(*state, 0);
    EXPECT_EQ(vt.clock.sleeperCount(), 0);
    EXPECT_TRUE(capture->texts().empty());

    task.cancel(); // after the end: nothing to do
    vt.runUntilIdle();
    EXPECT_TRUE(vt.probe(task.join())->succeeded()); // an ended task joins at once
}

TEST(TaskHandleTest, CancelledJoinerLeavesTheTaskRunning) {
    VirtualTime vt;
    auto task = TaskHandle::spawn(vt.io.get_executor(), "long", vt.clock.sleepFor(10s));
    auto joiner = vt.probe(task.join());
    joiner->cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(joiner->cancelled());
    EXPECT_FALSE(task.isFinished());

    auto second = vt.probe(task.join());
    vt.clock.advance(10s);
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(second->succeeded());
}

TEST(TaskHandleTest, EmptyHandleDoesNothing) {
    VirtualTime vt;
    TaskHandle none;
    none.cancel();
    EXPECT_FALSE(none);
    EXPECT_TRUE(none.isFinished());
    EXPECT_TRUE(vt.probe(none.join())->succeeded());
}

// Cancel and join from threads other than the task's own: the emit must still happen on the task's executor.
TEST(TaskHandleThreadedTest, CancelFromAnotherThread) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    VirtualClock clock; // never advanced: the task sleeps until cancelled
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(TaskHandle::spawn(io.get_executor(), "sleeper", clock.sleepFor(1h)));

    std::promise<void> joined;
    auto waitAll = [&]() -> asio::awaitable<void> {
        for (auto& t : tasks)
            co_await t.join();
        joined.set_value();
    };
    auto waiter = TaskHandle::spawn(io.get_executor(), "waiter", waitAll);

    std::vector<std::thread> cancellers;
    for (auto& t : tasks)
        cancellers.emplace_back([&t] { t.cancel(); });
    for (auto& c : cancellers)
        c.join();

    EXPECT_EQ(joined.get_future().wait_for(30s), std::future_status::ready);
    for (auto& t : tasks)
        EXPECT_TRUE(t.isFinished());
    guard.reset();
    runner.join();
}

} // namespace
} // namespace velto
