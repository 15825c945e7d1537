#pragma once

// Driving the hub and the simulated phone from a benchmark's own thread: each runs on an io_context of its
// own thread, and a benchmark waits, bounded, for what it asks of them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace velto::bench {

// Only a hang reaches it.
inline constexpr std::chrono::seconds kCallBound{120};

// Runs a coroutine (of the phone) on `io` and returns its result.
template <typename F> auto runOn(boost::asio::io_context& io, F f) {
    auto result = boost::asio::co_spawn(io, std::move(f), boost::asio::use_future);
    if (result.wait_for(kCallBound) != std::future_status::ready) throw std::runtime_error("the phone hangs");
    return result.get();
}

// Runs `f` on the hub's executor and returns its result.
template <typename F> auto onHub(boost::asio::io_context& io, F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    boost::asio::post(io, [task] { (*task)(); });
    if (result.wait_for(kCallBound) != std::future_status::ready) throw std::runtime_error("the hub hangs");
    return result.get();
}

// Polls a condition on the hub until it holds; throws, naming `what`, after a minute.
template <typename F> void waitFor(boost::asio::io_context& hub, F condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!onHub(hub, condition)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("no ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace velto::bench
