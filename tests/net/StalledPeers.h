#pragma once

// Peers that start a handshake and then say nothing, from any loopback address (127.0.0.2 and so on give
// distinct sources): what anyone on the network can do without a key.

#include "net/DtlsSession.h"
#include "net/SecureContext.h"
#include "net/TLSParameters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace velto::test {

enum class SilentPeer { dropped, stillOpen, failed };

// Connects from `from` and sends nothing: dropped when the listener closed the connection within `wait`.
inline boost::asio::awaitable<SilentPeer> connectAndWait(boost::asio::ip::tcp::endpoint endpoint,
                                                         std::chrono::milliseconds wait,
                                                         boost::asio::ip::address from) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(endpoint.protocol());
    socket.bind({from, 0});
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    std::vector<uint8_t> buffer(64);
    asio::steady_timer timer(socket.get_executor(), wait);
    timer.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.cancel();
    });
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return SilentPeer::dropped;
    co_return ec == asio::error::operation_aborted ? SilentPeer::stillOpen : SilentPeer::failed;
}

// A DTLS client on `socket`, bound to `from`, that answers the listener's cookie and then goes silent.
inline boost::asio::awaitable<void> stallAfterCookie(boost::asio::ip::udp::endpoint endpoint, LinkKey key,
                                                     std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                     boost::asio::ip::address from) {
    namespace asio = boost::asio;
    auto session =
        DtlsSession::client(SecureContext::make(TLSParameters::stream(key, false), SecureRole::client));
    socket->open(asio::ip::udp::v4());
    socket->bind({from, 0});
    socket->connect(endpoint);
    std::vector<uint8_t> buffer(4096);
    session->handshake();
    for (int flight = 0; flight < 2; ++flight) {
        for (auto& d : session->takeOutbound())
            co_await socket->async_send(asio::buffer(d), asio::use_awaitable);
        if (flight == 1) break;
        const auto n = co_await socket->async_receive(asio::buffer(buffer), asio::use_awaitable);
        session->ingest(std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(n)));
        session->handshake();
    }
}

} // namespace velto::test
