// The channels on a network context run by two threads, used from other threads at once (run under TSan).
#include "AsyncTestSupport.h"
#include "net/ControlChannel.h"
#include "net/SocketTransport.h"
#include "net/StreamChannel.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace velto {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Two threads run one io_context, so handlers of different coroutines can truly overlap. Members
// are destroyed in reverse order, which puts the context last, after the guard that refers to its
// executor and the threads that run it.
struct NetworkThreads {
    asio::io_context io;
    // Without outstanding work io.run() returns, so the threads started in the constructor could
    // finish before the first coroutine is spawned. The guard keeps them running while the context
    // is idle.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    NetworkThreads() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // Dropping the guard alone would leave run() going until pending handlers were done; stop()
    // makes it return regardless. The joins must come before the members go, because destroying a
    // joinable std::thread terminates the process.
    ~NetworkThreads() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
    }
    // Spawns the coroutine on the context and blocks the calling thread for its result; an
    // exception thrown in the coroutine comes out of get(). Call it from outside the two network
    // threads, since blocking one of them takes away a thread the coroutine may need. A timeout
    // only stops the waiting: the coroutine stays on the context. The parameter hides the guard of
    // the same name.
    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
        return future.get();
    }
};

// Counts only datagrams of exactly 16 bytes, the size the senders use, so a cut or merged one
// leaves the count short. The shared_ptr is taken by value so that the coroutine frame keeps the
// connection alive while it is suspended.
asio::awaitable<int> countUntil(std::shared_ptr<StreamConnection> server, int wanted) {
    int got = 0;
    asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
    while (got < wanted) {
        auto bytes = co_await server->receive();
        if (bytes.size() == 16) ++got;
    }
    co_return got;
}

TEST(ChannelThreadedTest, DatagramsSentFromManyThreadsArriveWhole) {
    NetworkThreads net;
    const auto key = test::testLinkKey(1);
    // The promise hands the accepted connection from a network thread to the test thread. It can
    // be set only once, so the test makes exactly one dial to this listener.
    std::promise<std::shared_ptr<StreamConnection>> accepted;
    // Port 0 lets the system pick a free port; the dial below asks the listener which one it got.
    auto listener = StreamListener::make(net.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                         TLSParameters::stream(key, false));
    listener->start([&](std::shared_ptr<StreamConnection> c) { accepted.set_value(std::move(c)); });
    auto client = net.run(StreamConnection::dial(net.io.get_executor(),
                                                 {asio::ip::make_address("127.0.0.1"), listener->port()},
                                                 TLSParameters::stream(key, false), 5s));
    // Blocks until the accept callback has run, which may be later than the end of the client's
    // dial.
    auto server = accepted.get_future().get();

    // Loopback does not lose datagrams at this rate; the socket buffer is far larger than 4 x 50 small ones.
    constexpr int kThreads = 4, kEach = 50;
    // The receiver starts before any sender, so datagrams are drained while they are being sent.
    // It waits for 4 x 50 = 200 of them.
    auto counting = asio::co_spawn(net.io, countUntil(server, kThreads * kEach), asio::use_future);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            // Each thread waits for its send to finish before starting the next, so at most four
            // sends are under way at a time, one for each thread.
            for (int i = 0; i < kEach; ++i)
                net.run(client->send(Bytes(16, uint8_t(t))));
        });
    for (auto& s : senders)
        s.join();
    // A missing datagram would leave get() blocked, so readiness is asserted first and a failure
    // leaves the test here. The senders are already joined by then, so nothing still refers to the
    // locals they captured.
    ASSERT_EQ(counting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(counting.get(), kThreads * kEach);
    client->cancel();
    server->forceCancel();
    listener->stop();
}

// The control channel is a byte stream, where one send may arrive in several chunks or several in
// one, so bytes are added up instead of messages. An empty chunk means the stream has ended and
// gives back a short total.
asio::awaitable<std::size_t> readAll(std::shared_ptr<ControlConnection> c, std::size_t total) {
    std::size_t got = 0;
    while (got < total) {
        auto chunk = co_await c->receive(65536);
        if (chunk.empty()) break;
        got += chunk.size();
    }
    co_return got;
}

TEST(ChannelThreadedTest, ControlWritesFromManyThreadsStayWhole) {
    NetworkThreads net;
    const auto key = test::testLinkKey(2);
    std::promise<std::shared_ptr<ControlConnection>> accepted;
    auto listener = ControlListener::make(net.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                          TLSParameters::control(key, false));
    listener->start([&](std::shared_ptr<ControlConnection> c) { accepted.set_value(std::move(c)); });
    auto client = net.run(ControlConnection::dial(net.io.get_executor(),
                                                  {asio::ip::make_address("127.0.0.1"), listener->port()},
                                                  TLSParameters::control(key, false), 5s));
    auto server = accepted.get_future().get();
    constexpr int kThreads = 4, kEach = 20;
    constexpr std::size_t kSize = 3000;
    auto reading = asio::co_spawn(net.io, readAll(server, kThreads * kEach * kSize), asio::use_future);
    std::vector<std::thread> senders;
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the other captures are references, which the joins below keep valid.
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                net.run(client->send(Bytes(kSize, uint8_t(t))));
        });
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    // The full total is 4 x 20 x 3000 = 240,000 bytes; an early end of the stream would show up
    // here as a smaller number.
    EXPECT_EQ(reading.get(), kThreads * kEach * kSize);
    client->cancel();
    server->cancel();
    listener->stop();
}

// Unreliable datagrams are received too but do not count, so the loss of one cannot fail the test.
// The size check ties the count to the 100-byte payload sent on the reliable channel.
asio::awaitable<int> countDatagrams(std::shared_ptr<SocketTransport> transport, int wanted) {
    int reliable = 0;
    while (reliable < wanted) {
        auto d = co_await transport->receive();
        if (d.channel == Channel::reliable && d.bytes.size() == 100) ++reliable;
    }
    co_return reliable;
}

TEST(ChannelThreadedTest, SocketTransportsCarryConcurrentSendsAndCloseCleanly) {
    NetworkThreads net;
    const auto key = test::testLinkKey(3);
    const auto host = asio::ip::make_address("127.0.0.1");
    std::promise<std::shared_ptr<ControlConnection>> control;
    std::promise<std::shared_ptr<StreamConnection>> stream;
    auto controlListener =
        ControlListener::make(net.io.get_executor(), {host, 0}, TLSParameters::control(key, false));
    auto streamListener =
        StreamListener::make(net.io.get_executor(), {host, 0}, TLSParameters::stream(key, false));
    controlListener->start([&](auto c) { control.set_value(c); });
    streamListener->start([&](auto s) { stream.set_value(s); });
    auto farControl = net.run(ControlConnection::dial(net.io.get_executor(), {host, controlListener->port()},
                                                      TLSParameters::control(key, false), 5s));
    auto farStream = net.run(StreamConnection::dial(net.io.get_executor(), {host, streamListener->port()},
                                                    TLSParameters::stream(key, false), 5s));
    // The accepted ends of both links make up one transport and the dialled ends the other, so
    // what one sends travels over real sockets to the other.
    auto near =
        SocketTransport::make(control.get_future().get(), stream.get_future().get(), net.io.get_executor());
    auto far = SocketTransport::make(farControl, farStream, net.io.get_executor());
    near->startPumps();
    far->startPumps();

    constexpr int kThreads = 4, kEach = 25;
    auto counting = asio::co_spawn(net.io, countDatagrams(near, kThreads * kEach), asio::use_future);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Alternating the channels puts traffic on both from four threads at once; only
                // the 4 x 25 = 100 reliable datagrams are waited for.
                net.run(far->sendDatagram(Datagram(Channel::reliable, Bytes(100, 1))));
                net.run(far->sendDatagram(Datagram(Channel::unreliable, Bytes(10, 2))));
            }
        });
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(counting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(counting.get(), kThreads * kEach);
    // Closing and aborting are coroutines, so they have to finish here, while the network threads
    // still run.
    net.run(far->close());
    net.run(near->abort());
    controlListener->stop();
    streamListener->stop();
}

} // namespace
} // namespace velto
