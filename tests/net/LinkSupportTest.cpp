#include "AsyncTestSupport.h"
#include "VeltoCore/runtime/ResumeOnce.h"
#include "net/NetError.h"
#include "net/WithDeadline.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <stdexcept>

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::runAsync;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> answerAfter(std::chrono::milliseconds delay, int value) {
    co_await test::sleepFor(delay);
    co_return value;
}

asio::awaitable<int> failAfter(std::chrono::milliseconds delay) {
    co_await test::sleepFor(delay);
    throw std::runtime_error("operation failed");
}

TEST(WithDeadlineTest, AnOperationThatFinishesFirstReturnsAtOnce) {
    asio::io_context io;
    const auto start = Clock::now();
    EXPECT_EQ(runAsync(io, withDeadline(10s, [] { return answerAfter(5ms, 7); })), 7);
    EXPECT_LT(Clock::now() - start, 5s); // the sleeping side did not hold the call
}

TEST(WithDeadlineTest, AnOperationThatNeverFinishesTimesOut) {
    asio::io_context io;
    try {
        runAsync(io, withDeadline(30ms, [] { return answerAfter(60s, 1); }));
        ADD_FAILURE() << "no time-out";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::timedOut);
    }
}

TEST(WithDeadlineTest, AnOperationThatFailsFirstKeepsItsError) {
    asio::io_context io;
    EXPECT_THROW(runAsync(io, withDeadline(10s, [] { return failAfter(1ms); })), std::runtime_error);
}

TEST(WithDeadlineTest, CancellingTheCallerEndsBoth) {
    asio::io_context io;
    asio::cancellation_signal signal;
    auto future = asio::co_spawn(io, withDeadline(60s, [] { return answerAfter(60s, 1); }),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    test::runFor(io, 10ms);
    signal.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 200 && future.wait_for(0s) != std::future_status::ready; ++i)
        test::runFor(io, 5ms);
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(future.get(), boost::system::system_error);
}

struct Resumer {
    std::shared_ptr<ResumeOnceReturning<int>>* slot;
    template <class Handler> void operator()(Handler&& handler) {
        *slot = std::make_shared<ResumeOnceReturning<int>>(std::forward<Handler>(handler));
    }
};

TEST(ResumeOnceTest, OnlyTheFirstResumptionCounts) {
    asio::io_context io;
    std::shared_ptr<ResumeOnceReturning<int>> once;
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, int)>(
        Resumer{&once}, asio::use_awaitable);
    auto future = asio::co_spawn(io, std::move(wait), asio::use_future);
    test::runFor(io, 5ms);
    ASSERT_TRUE(once && once->isPending());
    once->resumeReturning(4);
    once->resumeThrowing(std::runtime_error("late"));
    once->resumeReturning(5);
    EXPECT_FALSE(once->isPending());
    test::runFor(io, 5ms);
    EXPECT_EQ(future.get(), 4);
}

} // namespace
} // namespace velto
