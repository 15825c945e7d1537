#pragma once

// The application's GUI thread in a test (the hub's main context under Qt's event loop, on the test's own
// thread) while an outside service is frozen: whether the thread goes on serving work posted to it, and how
// late a timer there got. Header-only: the Qt tests include it.

#include "VeltoMac/app/QtMainContext.h"
#include "tests/support/QtTestLoop.h"

#include <QTimer>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace velto::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long each service stays frozen: longer than any of their own timeouts would let a caller wait.
constexpr auto kFrozen = 3s;
// How long work posted to the GUI thread may take to run there while it is free.
constexpr auto kServed = 2s;

// The application's GUI thread: this one, running Qt's event loop with the hub's main context on it, and a
// timer there every 5 ms that notes how late it fires.
class GuiThread {
    using Clock = std::chrono::steady_clock;

public:
    GuiThread() {
        tick_.setSingleShot(true);
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] { ticked(); });
        due_ = Clock::now();
        arm();
    }
    asio::any_io_executor executor() { return main_.get_executor(); }
    // The hub's main context there, for the application's own end (endApplication).
    QtMainContext& context() { return main_; }

    // Runs `work` there, after what is queued already.
    void post(std::function<void()> work) { asio::post(main_.get_executor(), std::move(work)); }
    void spawn(std::function<asio::awaitable<void>()> work) {
        asio::co_spawn(
            main_.get_executor(), [work]() -> asio::awaitable<void> { co_await work(); }, asio::detached);
    }
    std::chrono::milliseconds worstLateness() const { return worst_; }
    void resetLateness() { worst_ = 0ms; }

private:
    void arm() {
        due_ += 5ms;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
        tick_.start(int(std::max<int64_t>(0, wait.count())));
    }
    void ticked() {
        const auto now = Clock::now();
        worst_ = std::max(worst_, std::chrono::duration_cast<std::chrono::milliseconds>(now - due_));
        if (now > due_) due_ = now;
        arm();
    }

    QtMainContext main_;
    QTimer tick_;
    Clock::time_point due_;
    std::chrono::milliseconds worst_{0};
};

// Freezes a service, has the GUI thread start `operations`, and answers whether work posted to it right after
// them, and again once the service has been frozen for `kFrozen`, ran while the service was still frozen. The
// service is let go from a thread of its own (the GUI thread may be the one stuck in a call to it); the
// operations are waited for (bounded) before returning.
inline bool staysResponsive(GuiThread& ui, const char* service, const std::function<void()>& freeze,
                            const std::function<void()>& release,
                            const std::function<void(std::atomic<int>&)>& operations) {
    ui.resetLateness();
    freeze();
    std::atomic<int> pending{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false, first = false, last = false;
    const auto served = [&](bool& which) {
        return [&] {
            std::lock_guard lock(mutex);
            which = !released;
            changed.notify_all();
        };
    };
    ui.post([&] { operations(pending); });
    ui.post(served(first));
    std::thread releaser([&] {
        std::unique_lock lock(mutex);
        // The operations have had the time to reach the frozen service; then the thread must still serve.
        changed.wait_for(lock, kFrozen, [&] { return false; });
        lock.unlock();
        ui.post(served(last));
        lock.lock();
        changed.wait_for(lock, kServed, [&] { return last; });
        released = true;
        lock.unlock();
        release();
    });
    test::spinUntil(
        [&] {
            std::lock_guard lock(mutex);
            return released && pending.load() == 0;
        },
        90'000);
    releaser.join();
    std::fprintf(stderr, "[ lateness ] %s: worst %lld ms\n", service, (long long)ui.worstLateness().count());
    std::lock_guard lock(mutex);
    return first && last;
}

} // namespace velto::test
