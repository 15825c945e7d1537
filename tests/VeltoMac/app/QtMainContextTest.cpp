#include "VeltoMac/app/QtMainContext.h"

#include <QCoreApplication>
#include <QThread>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(QtMainContextThreadedTest, WorkFromOtherThreadsRunsOnTheGuiThreadInOrder) {
    QtMainContext context;
    const asio::any_io_executor executor = context.get_executor();
    constexpr int threads = 4, perThread = 500;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(threads);
    bool allOnGui = true;
    QThread* const gui = QThread::currentThread();
    {
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    asio::post(executor, [&, t, i] {
                        std::lock_guard lock(mutex);
                        allOnGui = allOnGui && QThread::currentThread() == gui;
                        seen[t].push_back(i);
                    });
            });
        for (auto& p : posters)
            p.join();
    }
    EXPECT_EQ(context.outstandingWork(), threads * perThread); // nothing ran yet: it waits for the loop
    ASSERT_TRUE(context.drain(10s));
    EXPECT_TRUE(allOnGui);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(perThread)) << t;
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

// Work handed over while the GUI thread is busy running earlier work: Qt may take it from its queue before it
// reads the wake-up that came with it, and what the work carries must still arrive whole.
TEST(QtMainContextThreadedTest, WorkPostedWhileTheGuiThreadRunsArrivesWhole) {
    QtMainContext context;
    const asio::any_io_executor executor = context.get_executor();
    constexpr int threads = 3, perThread = 2000;
    std::vector<std::vector<std::string>> seen(threads);
    auto guard = asio::make_work_guard(executor);
    std::thread posting([&, guard = std::move(guard)]() mutable {
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    asio::post(executor, [&seen, t, text = std::to_string(i)] { seen[t].push_back(text); });
            });
        for (auto& p : posters)
            p.join();
        guard.reset();
    });
    EXPECT_TRUE(context.drain(60s));
    posting.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(perThread)) << t;
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(seen[t][i], std::to_string(i)) << "thread " << t;
    }
}

TEST(QtMainContextTest, DispatchOnTheGuiThreadRunsInlineAndPostQueues) {
    QtMainContext context;
    const asio::any_io_executor executor = context.get_executor();
    std::vector<std::string> order;
    asio::post(executor, [&] { order.push_back("posted"); });
    asio::dispatch(executor, [&] { order.push_back("dispatched"); });
    order.push_back("caller");
    ASSERT_TRUE(context.drain(5s));
    EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "caller", "posted"}));
}

TEST(QtMainContextThreadedTest, OutstandingWorkKeepsADrainWaiting) {
    QtMainContext context;
    const asio::any_io_executor executor = context.get_executor();
    {
        // A work guard alone keeps the drain from ending, like io_context::run.
        auto guard = asio::make_work_guard(executor);
        EXPECT_EQ(context.outstandingWork(), 1);
        EXPECT_FALSE(context.drain(50ms));
        std::thread release([guard = std::move(guard)]() mutable {
            std::this_thread::sleep_for(20ms);
            guard.reset();
        });
        EXPECT_TRUE(context.drain(10s));
        release.join();
    }
    // A pending timer counts too, and its completion comes back to the GUI thread.
    bool fired = false;
    QThread* const gui = QThread::currentThread();
    asio::steady_timer timer(executor, 30ms);
    timer.async_wait(
        [&](boost::system::error_code error) { fired = !error && QThread::currentThread() == gui; });
    EXPECT_GT(context.outstandingWork(), 0);
    EXPECT_TRUE(context.drain(10s));
    EXPECT_TRUE(fired);
}

TEST(QtMainContextTest, CoroutinesResumeOnTheMainExecutor) {
    QtMainContext context;
    const asio::any_io_executor executor = context.get_executor();
    std::vector<int> steps;
    QThread* const gui = QThread::currentThread();
    auto body = [&]() -> asio::awaitable<void> {
        steps.push_back(1);
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        steps.push_back(QThread::currentThread() == gui ? 2 : 0);
    };
    asio::co_spawn(executor, body, asio::detached);
    // Started from the GUI thread it begins at once, as from inside io_context::run; the rest waits.
    EXPECT_EQ(steps, std::vector<int>{1});
    ASSERT_TRUE(context.drain(10s));
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
}

TEST(QtMainContextThreadedTest, NothingRunsAfterClose) {
    auto context = std::make_unique<QtMainContext>();
    const asio::any_io_executor executor = context->get_executor();
    auto queuedToken = std::make_shared<int>(0);
    auto lateToken = std::make_shared<int>(0);
    bool ran = false;
    asio::post(executor, [&ran, queuedToken] { ran = true; });
    // A coroutine parked on a timer, its frame owned by the timer service.
    auto sleeper = [&ran]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        ran = true;
    };
    asio::co_spawn(executor, sleeper, asio::detached);
    context->close();
    EXPECT_EQ(queuedToken.use_count(), 1); // the queued function was destroyed unrun
    std::thread late([&] { asio::post(executor, [&ran, lateToken] { ran = true; }); });
    late.join();
    asio::dispatch(executor, [&ran] { ran = true; });
    EXPECT_EQ(lateToken.use_count(), 1);
    EXPECT_EQ(context->outstandingWork(), 0);
    QCoreApplication::processEvents();
    context.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace velto
