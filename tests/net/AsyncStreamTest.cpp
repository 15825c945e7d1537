/*
 * Checks AsyncStream with a coroutine reader on an io_context that the test polls by hand. Values
 * go in through yield() on the test's copy of the stream and come out in the reader's copy, so the
 * copies share one state. The tests cover order, the end of the stream and a reader cancelled
 * while it waits.
 */
#include "net/AsyncStream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velto {
namespace {

namespace asio = boost::asio;

// Reads until the end or a failure, recording what it got.
struct Reader {
    std::vector<int> values;
    // Set only when the stream ends normally; done is also set after a failure.
    bool ended = false;
    std::exception_ptr failure;
    bool done = false;

    void start(asio::io_context& io, AsyncStream<int> stream, asio::cancellation_slot slot = {}) {
        // Holds a plain pointer to the Reader, which must therefore stay alive until the coroutine
        // has finished.
        auto body = [this, stream]() -> asio::awaitable<void> {
            while (auto v = co_await stream.next())
                values.push_back(*v);
            ended = true;
        };
        // co_spawn takes its cancellation from the slot bound to the completion handler. The
        // default slot is connected to nothing, so that reader cannot be cancelled.
        asio::co_spawn(io, body, asio::bind_cancellation_slot(slot, [this](std::exception_ptr e) {
                           failure = e;
                           done = true;
                       }));
    }
};

TEST(AsyncStream, DeliversInOrderToOneWaitingReaderThenEnds) {
    asio::io_context io;
    AsyncStream<int> stream;
    stream.yield(1);
    Reader reader;
    reader.start(io, stream);
    io.poll();
    // One reader is waiting and two values arrive before it runs again, so the second has to be
    // kept for its next call.
    stream.yield(2);
    stream.yield(3);
    // A context that has run out of work is stopped, and poll() does nothing on it until
    // restart().
    io.restart();
    io.poll();
    EXPECT_EQ(reader.values, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(reader.ended);

    stream.yield(4);
    stream.finish();
    stream.yield(5); // after the end: dropped
    io.restart();
    io.poll();
    EXPECT_EQ(reader.values, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(reader.ended);
    EXPECT_TRUE(stream.hasEnded());
}

TEST(AsyncStream, CancelledReaderTakesNothing) {
    asio::io_context io;
    AsyncStream<int> stream;
    asio::cancellation_signal signal;
    Reader cancelled;
    cancelled.start(io, stream, signal.slot());
    // Brings the reader to its wait inside next(), so that the signal hits a waiting reader.
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(cancelled.done);
    // Rethrowing a null exception_ptr is undefined, hence ASSERT.
    ASSERT_TRUE(cancelled.failure);
    try {
        std::rethrow_exception(cancelled.failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }

    // Were the cancelled reader still registered, it would swallow this 7.
    stream.yield(7);
    EXPECT_EQ(stream.tryNext(), std::optional<int>(7));
}

} // namespace
} // namespace velto
