// The queue under real threads: producers push from their own threads while receivers wait, are cancelled and
// are served on an io_context thread. Run under ThreadSanitizer by `make tsan`.

#include "VeltoCore/link/DatagramQueue.h"
#include "VeltoCore/runtime/TaskHandle.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

Datagram tagged(int producer, int index) {
    return {index % 3 == 0 ? Channel::reliable : Channel::unreliable,
            {uint8_t(producer), uint8_t(index >> 8), uint8_t(index)}};
}

struct Runner {
    Runner() {
        for (auto& t : threads)
            t = std::thread([this] { io.run(); });
    }
    ~Runner() {
        guard.reset();
        for (auto& t : threads)
            t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread threads[2];
};

TEST(DatagramQueueThreadedTest, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
    constexpr int kProducers = 4, kEach = 3000;
    DatagramQueue queue(kProducers * kEach); // no unreliable cap in play here
    Runner runner;

    std::promise<std::vector<Datagram>> received;
    auto consume = [&]() -> asio::awaitable<void> {
        std::vector<Datagram> out;
        for (;;) {
            try {
                out.push_back(co_await queue.pop());
            } catch (const TransportError&) {
                break;
            }
        }
        received.set_value(std::move(out));
    };
    auto consumer = TaskHandle::spawn(asio::make_strand(runner.io), "consumer", consume);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                queue.push(tagged(p, i));
        });
    for (auto& t : producers)
        t.join();
    queue.finish();

    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    const auto out = future.get();
    ASSERT_EQ(out.size(), std::size_t(kProducers * kEach));
    int next[kProducers] = {};
    for (const auto& d : out) {
        const int p = d.bytes[0];
        ASSERT_EQ(d, tagged(p, next[p])) << "producer " << p;
        ++next[p];
    }
}

// A receiver cancelled from another thread while a producer pushes: it either takes the datagram or ends with
// the cancellation and leaves the datagram buffered, never both and never neither.
TEST(DatagramQueueThreadedTest, CancellationRacingAPushNeverLosesTheDatagram) {
    Runner runner;
    for (int round = 0; round < 300; ++round) {
        DatagramQueue queue;
        std::promise<bool> gotIt;
        auto receive = [&]() -> asio::awaitable<void> {
            bool got = false;
            try {
                co_await queue.pop();
                got = true;
            } catch (...) {
            }
            gotIt.set_value(got);
        };
        auto receiver = TaskHandle::spawn(asio::make_strand(runner.io), "receiver", receive);
        std::thread producer([&] { queue.push(tagged(0, round)); });
        std::thread canceller([&] { receiver.cancel(); });
        producer.join();
        canceller.join();

        auto future = gotIt.get_future();
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        const bool got = future.get();
        EXPECT_EQ(queue.depth(), got ? 0 : 1) << "round " << round;
    }
}

} // namespace
} // namespace velto
