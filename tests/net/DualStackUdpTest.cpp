#include "net/DualStackUdp.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The one datagram waiting on `socket`, read without blocking for more than two seconds.
std::string receiveOne(udp::socket& socket) {
    for (int i = 0; i < 2000 && socket.available() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (socket.available() == 0) return {};
    std::string text(64, '\0');
    udp::endpoint sender;
    text.resize(socket.receive_from(asio::buffer(text), sender));
    return text;
}

TEST(DualStackUdpTest, TheIPv6WildcardHearsIPv4AndIPv6Loopback) {
    asio::io_context io;
    boost::system::error_code ec;
    udp::socket socket = bindDualStackUdp(io.get_executor(), {asio::ip::address_v6::any(), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const uint16_t port = socket.local_endpoint().port();

    // Without IPv6 on the machine the wildcard falls back to IPv4, so only the IPv4 sender is certain.
    std::vector<std::string> senders{"127.0.0.1"};
    udp::socket probe(io);
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (!ec) senders.push_back("::1");
    for (const auto& from : senders) {
        SCOPED_TRACE(from);
        const auto address = asio::ip::make_address(from);
        udp::socket phone(io, udp::endpoint(address, 0));
        phone.send_to(asio::buffer(from), udp::endpoint(address, port));
        EXPECT_EQ(receiveOne(socket), from);
    }
}

} // namespace
} // namespace velto
