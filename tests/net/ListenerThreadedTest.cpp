#include "AsyncTestSupport.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "net/SocketDialer.h"
#include "net/SocketListener.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The hub's shape: the listener and every connection live on a network thread, the owner calls in from its
// own.
struct ListenerThreaded : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread network{[this] { io.run(); }};
    MonotonicClock clock;
    const LinkKey key = test::testLinkKey(5);

    ~ListenerThreaded() override {
        work.reset();
        io.stop();
        network.join();
    }

    // Runs `task` on the network thread and waits (bounded) for its result.
    template <typename T> T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        if (future.wait_for(20s) != std::future_status::ready)
            throw std::runtime_error("did not finish in time");
        return future.get();
    }
    std::shared_ptr<SocketListener> listen(uint16_t port) {
        auto listener = SocketListener::make(io.get_executor(), port, BindScope::network(key), false, clock,
                                             nullptr, "127.0.0.1");
        run(listener->start());
        return listener;
    }
    std::shared_ptr<SocketTransport> dial(uint16_t port) {
        const HostPortEndpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
        return run(
            SocketDialer::connect(io.get_executor(), clock, endpoint, DialSecurity::psk(key), 10s, false));
    }
};

TEST_F(ListenerThreaded, LinksCrossThreadsAndStopFromTheOwnerAbortsWhatWasNotTaken) {
    auto listener = listen(0);
    const auto phone = dial(listener->controlPort());
    const auto mac = run(listener->nextLink());
    ASSERT_TRUE(mac);
    run(phone->sendDatagram(Datagram(Channel::unreliable, {1})));
    EXPECT_EQ(run(mac->receive()), Datagram(Channel::unreliable, {1}));

    const auto untakenPhone = dial(listener->controlPort()); // joined by the listener, never taken
    listener->stop();
    EXPECT_EQ(run(listener->nextLink()), nullptr);
    EXPECT_THROW(run(untakenPhone->receive()), TransportError);
    // A link already taken keeps working.
    run(mac->sendDatagram(Datagram(Channel::reliable, {2})));
    EXPECT_EQ(run(phone->receive()), Datagram(Channel::reliable, {2}));
    for (const auto& t : {phone, untakenPhone})
        run(t->abort());
    run(mac->abort());
}

// velto-mac's shape for a restart: the owner stops the listener and builds the next one on the same port at
// once, while the network thread may be inside the old one's accept.
TEST_F(ListenerThreaded, RestartsOnAFixedPortFromTheOwnersThread) {
    auto listener = listen(0);
    const uint16_t port = listener->controlPort();
    for (int restart = 0; restart < 20; ++restart) {
        listener->stop();
        listener = listen(port);
    }
    const auto phone = dial(port);
    const auto mac = run(listener->nextLink());
    EXPECT_TRUE(mac);
    listener->stop();
    run(phone->abort());
    if (mac) run(mac->abort());
}

} // namespace
} // namespace velto
