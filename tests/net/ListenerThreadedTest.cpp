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

template <typename T> T await(std::future<T> future) {
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    return future.get();
}

// The hub's shape: the listener and every connection live on a network thread, the owner calls in from its
// own.
TEST(ListenerThreaded, LinksCrossThreadsAndStopFromTheOwnerAbortsWhatWasNotTaken) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread network([&] { io.run(); });
    MonotonicClock clock;
    const auto key = test::testLinkKey(5);
    {
        auto listener = SocketListener::make(io.get_executor(), 0, BindScope::network(key), false, clock,
                                             nullptr, "127.0.0.1");
        await(asio::co_spawn(io, listener->start(), asio::use_future));
        const HostPortEndpoint endpoint{asio::ip::make_address("127.0.0.1"), listener->controlPort()};
        auto dial = [&] {
            return await(asio::co_spawn(
                io,
                SocketDialer::connect(io.get_executor(), clock, endpoint, DialSecurity::psk(key), 10s, false),
                asio::use_future));
        };
        const auto phone = dial();
        const auto mac = await(asio::co_spawn(io, listener->nextLink(), asio::use_future));
        ASSERT_TRUE(mac);
        await(asio::co_spawn(io, phone->sendDatagram(Datagram(Channel::unreliable, {1})), asio::use_future));
        EXPECT_EQ(await(asio::co_spawn(io, mac->receive(), asio::use_future)),
                  Datagram(Channel::unreliable, {1}));

        const auto untakenPhone = dial(); // joined by the listener, never taken
        listener->stop();
        EXPECT_EQ(await(asio::co_spawn(io, listener->nextLink(), asio::use_future)), nullptr);
        EXPECT_THROW(await(asio::co_spawn(io, untakenPhone->receive(), asio::use_future)), TransportError);
        // A link already taken keeps working.
        await(asio::co_spawn(io, mac->sendDatagram(Datagram(Channel::reliable, {2})), asio::use_future));
        EXPECT_EQ(await(asio::co_spawn(io, phone->receive(), asio::use_future)),
                  Datagram(Channel::reliable, {2}));
        for (const auto& t : {phone, untakenPhone})
            await(asio::co_spawn(io, t->abort(), asio::use_future));
        await(asio::co_spawn(io, std::static_pointer_cast<Transport>(mac)->abort(), asio::use_future));
    }
    work.reset();
    io.stop();
    network.join();
}

// velto-mac's shape for a restart: the owner stops the listener and builds the next one on the same port at
// once, while the network thread may be inside the old one's accept.
TEST(ListenerThreaded, RestartsOnAFixedPortFromTheOwnersThread) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread network([&] { io.run(); });
    MonotonicClock clock;
    const auto key = test::testLinkKey(5);
    {
        auto make = [&](uint16_t port) {
            auto listener = SocketListener::make(io.get_executor(), port, BindScope::network(key), false,
                                                 clock, nullptr, "127.0.0.1");
            await(asio::co_spawn(io, listener->start(), asio::use_future));
            return listener;
        };
        auto listener = make(0);
        const uint16_t port = listener->controlPort();
        for (int restart = 0; restart < 20; ++restart) {
            listener->stop();
            listener = make(port);
        }
        const HostPortEndpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
        const auto phone = await(asio::co_spawn(
            io, SocketDialer::connect(io.get_executor(), clock, endpoint, DialSecurity::psk(key), 10s, false),
            asio::use_future));
        const auto mac = await(asio::co_spawn(io, listener->nextLink(), asio::use_future));
        EXPECT_TRUE(mac);
        listener->stop();
        await(asio::co_spawn(io, phone->abort(), asio::use_future));
        if (mac) await(asio::co_spawn(io, mac->abort(), asio::use_future));
    }
    work.reset();
    io.stop();
    network.join();
}

} // namespace
} // namespace velto
