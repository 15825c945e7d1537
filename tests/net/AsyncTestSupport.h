#pragma once

#include "net/TLSParameters.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>

namespace velto::test {

// Runs the io_context on this thread until the coroutine has finished (at most `limit`), then returns its
// result or rethrows its error.
template <class T>
T runAsync(boost::asio::io_context& io, boost::asio::awaitable<T> work,
           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "coroutine did not finish in time";
            io.stop();
            throw std::runtime_error("timed out");
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return future.get();
}

// Lets the context run for a while (to let background work happen).
inline void runFor(boost::asio::io_context& io, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// A pairing's two channel keys, made up from a seed (the real ones come from the pairing keys).
inline LinkKey testLinkKey(uint8_t seed) {
    auto hex = [](uint8_t s, char lane) {
        std::string id = "velto-";
        for (int i = 0; i < 16; ++i)
            id += "0123456789abcdef"[(s * 7 + i + (lane == 's' ? 3 : 0)) % 16];
        return id;
    };
    LinkKey key;
    key.control = {hex(seed, 'c'), SecretBytes(32, seed)};
    key.stream = {hex(seed, 's'), SecretBytes(32, uint8_t(seed ^ 0x5A))};
    return key;
}

} // namespace velto::test
