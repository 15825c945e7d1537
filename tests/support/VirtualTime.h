#pragma once

// Deterministic async tests: one io_context run by the test's thread, a virtual clock that drives it, and
// probes that record how a spawned coroutine ended.
//
//     VirtualTime vt;
//     auto p = vt.probe(clockedCoroutine(vt.clock));   // runs until idle
//     vt.clock.advance(12s);                             // wakes due sleepers, runs until idle
//     EXPECT_TRUE(p->finished);

#include "VeltoCore/runtime/CompletionOnce.h"
#include "VeltoCore/runtime/VirtualClock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace velto::test {

template <typename T> struct Probe {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    bool finished = false;
    std::optional<Value> value;
    std::exception_ptr error;
    // Bound to the coroutine; emit only from the thread that runs its context.
    asio::cancellation_signal signal;

    void cancel() {
        if (!finished) signal.emit(asio::cancellation_type::terminal);
    }
    bool cancelled() const { return finished && isCancellation(error); }
    bool succeeded() const { return finished && !error; }
};

// Starts `a` on `context` and records its end in the returned probe. Nothing runs until the context does.
template <typename T> std::shared_ptr<Probe<T>> spawnProbe(asio::io_context& context, asio::awaitable<T> a) {
    auto probe = std::make_shared<Probe<T>>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(context, std::move(a),
                       asio::bind_cancellation_slot(probe->signal.slot(), [probe](std::exception_ptr e) {
                           probe->finished = true;
                           probe->error = e;
                           if (!e) probe->value.emplace();
                       }));
    } else {
        asio::co_spawn(context, std::move(a),
                       asio::bind_cancellation_slot(probe->signal.slot(), [probe](std::exception_ptr e, T v) {
                           probe->finished = true;
                           probe->error = e;
                           if (!e) probe->value.emplace(std::move(v));
                       }));
    }
    return probe;
}

struct VirtualTime {
    explicit VirtualTime(VirtualInstant start = {})
        : clock(start) {
        clock.drive(io);
    }

    // Starts `a` and runs until idle.
    template <typename T> std::shared_ptr<Probe<T>> probe(asio::awaitable<T> a) {
        auto p = spawnProbe(io, std::move(a));
        clock.runUntilIdle();
        return p;
    }
    void runUntilIdle() { clock.runUntilIdle(); }
    // Moves the clock `step` at a time, so a periodic sleeper wakes once per period as in real time (one
    // advance wakes each due sleeper once, however many of its periods it spans).
    void advanceInSteps(Duration by, Duration step) {
        const VirtualInstant target = clock.now().advanced(by);
        while (step > Duration::zero() && clock.now().advanced(step) < target)
            clock.advance(step);
        clock.advance(target);
    }

    // Declared first so it outlives the clock: the clock ends leftover sleepers by posting to it.
    asio::io_context io;
    VirtualClock clock;
};

} // namespace velto::test
