#include "VeltoCore/runtime/ResumeOnce.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace velto {
namespace {

namespace asio = boost::asio;

// Notes the thread it is destroyed on.
struct Held {
    std::thread::id* destroyedOn;
    ~Held() { *destroyedOn = std::this_thread::get_id(); }
};

// Hands the waiter to the worker, which resumes it when it is done.
struct ToWorker {
    std::promise<std::shared_ptr<ResumeOnce>>* worker;

    template <class Handler> void operator()(Handler&& handler) const {
        worker->set_value(std::make_shared<ResumeOnce>(std::forward<Handler>(handler)));
    }
};

asio::awaitable<void> waitForWorker(std::shared_ptr<Held> held, ToWorker toWorker, bool* resumed) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        toWorker, asio::use_awaitable);
    *resumed = true;
}

TEST(ResumeOnceThreadedTest, AWaiterRefusedAsItsCallEndsElsewhereEndsOnItsOwnThread) {
    // A call that cannot be cancelled ends on a worker about when the waiting coroutine's context refuses
    // what still waits (in every other round, only after it). The coroutine, and what it holds, ends on the
    // context's own thread, never on the worker's: resumed there when the call ended first, dropped there
    // when the refusal came first, and then never resumed.
    for (int round = 0; round < 200; ++round) {
        const bool racing = round % 2 == 1;
        asio::io_context owner;
        std::thread::id destroyedOn;
        bool resumed = false;
        std::promise<std::shared_ptr<ResumeOnce>> handOver;
        auto waiter = handOver.get_future();
        asio::co_spawn(
            owner, waitForWorker(std::make_shared<Held>(Held{&destroyedOn}), ToWorker{&handOver}, &resumed),
            asio::detached);
        owner.poll();
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        std::promise<void> go;
        std::thread worker([resume = waiter.get(), ended = go.get_future(), racing, round]() mutable {
            if (!racing) ended.wait();
            for (int spin = 0; spin < round % 50; ++spin)
                std::this_thread::yield();
            resume->resume();
            resume.reset();
        });
        refuseResumptions(owner);
        go.set_value();
        worker.join();
        owner.restart();
        owner.run();
        EXPECT_EQ(destroyedOn, std::this_thread::get_id()) << "round " << round;
        if (!racing) {
            EXPECT_FALSE(resumed) << "round " << round;
        }
    }
}

} // namespace
} // namespace velto
