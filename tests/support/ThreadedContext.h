#pragma once

// An io_context with a thread of its own, for tests that run a hub, its network and a phone on threads as the
// program does.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace velto::test {

namespace asio = boost::asio;

// Runs until destroyed.
class ThreadedContext {
public:
    ThreadedContext()
        : work_(asio::make_work_guard(io_))
        , thread_([this] {
            io_.run();
            finished_ = true;
        }) {}
    ~ThreadedContext() { finish(std::chrono::milliseconds(0)); }
    // From now on the thread ends once nothing is left to do.
    void release() { work_.reset(); }
    // Waits (bounded) for the thread to run out of work, then stops it.
    void finish(std::chrono::milliseconds bound) {
        release();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!finished_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace velto::test
