/*
 * Gives a test a listener on the loopback address, a queue of what it accepted and a way to dial
 * it, all on one io_context and one thread. Call listen() before dial() or endpoint(), which need
 * the listener's port.
 */
#pragma once

// A listener of one channel kind on 127.0.0.1, what it accepted, and dials to it.

#include "AsyncTestSupport.h"
#include "net/HandshakeSlots.h"
#include "net/TLSParameters.h"

#include <boost/asio/io_context.hpp>
#include <deque>
#include <gtest/gtest.h>
#include <memory>

namespace velto::test {

template <class Listener, class Connection, class Protocol> struct ChannelFixture : ::testing::Test {
    using Endpoint = typename Protocol::endpoint;

    // Declared first and so destroyed last, after the connections and the listener that use it.
    boost::asio::io_context io;
    std::deque<std::shared_ptr<Connection>> accepted;
    std::shared_ptr<Listener> listener;

    void listen(ChannelParameters parameters, HandshakeLimits limits = {}) {
        // Port 0 lets the system pick a free port, which endpoint() reads back.
        listener = Listener::make(io.get_executor(), Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                  std::move(parameters), limits);
        listener->start([this](std::shared_ptr<Connection> c) { accepted.push_back(std::move(c)); });
    }
    Endpoint endpoint() const { return {boost::asio::ip::make_address("127.0.0.1"), listener->port()}; }

    std::shared_ptr<Connection> dial(ChannelParameters parameters,
                                     Duration deadline = std::chrono::seconds(5)) {
        // Running the context for the dial also runs the listener's side of it.
        return runAsync(io, Connection::dial(io.get_executor(), endpoint(), std::move(parameters), deadline));
    }
    // The next accepted connection, waiting up to about two seconds.
    std::shared_ptr<Connection> nextAccepted() {
        for (int i = 0; i < 400 && accepted.empty(); ++i)
            runFor(io, std::chrono::milliseconds(5));
        // Null means that nothing arrived in time, so check before use.
        if (accepted.empty()) return nullptr;
        auto c = accepted.front();
        accepted.pop_front();
        return c;
    }
};

} // namespace velto::test
