#pragma once

// A private bus with the fake BlueZ on it, and an io_context on threads of its own for the radios, as the
// network context runs them in the product.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "platform/linux/bluez/BluezBus.h"
#include "tests/platform/linux/bluez/FakeBluez.h"
#include "tests/support/PrivateDBus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace velto::test {

// Polls `done` until it holds or `limit` passes; every real wait in these tests is bounded by one.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

template <typename T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return f.wait_for(limit) == std::future_status::ready;
}

// How work on the network thread ended: its value, or the description of its failure. The failure is
// described where it was thrown, so no exception object is shared between threads.
template <typename T> struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::string failure;
};

template <typename T> asio::awaitable<Outcome<T>> outcomeOf(asio::awaitable<T> work) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(work));
        }
    } catch (...) {
        outcome.failure = describeError(std::current_exception());
    }
    co_return outcome;
}

// The two ways BlueZ hands notification sockets over, for tests that must hold with either.
inline auto acquiringModels() {
    return ::testing::Values(FakeBluez::NotifyModel::perCentral, FakeBluez::NotifyModel::perCharacteristic);
}
inline std::string modelName(const ::testing::TestParamInfo<FakeBluez::NotifyModel>& info) {
    return info.param == FakeBluez::NotifyModel::perCentral ? "perCentral" : "perCharacteristic";
}

struct BluezTestbed : ::testing::Test {
    void SetUp() override {
        if (!bus.isRunning()) GTEST_SKIP() << "no private D-Bus bus: " << bus.failure();
        fake = std::make_unique<FakeBluez>(bus.address(), notifyModel);
        bluez = BluezBus::open(network.get_executor(), bus.address());
        for (int i = 0; i < networkThreads; ++i)
            threads.emplace_back([this] { network.run(); });
    }
    void TearDown() override {
        if (threads.empty()) return;
        // The radios' objects go on the network thread before it stops.
        releaseRadios();
        bluez.reset();
        auto drained = std::make_shared<std::promise<void>>();
        asio::post(network, [drained] { drained->set_value(); });
        if (drained->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            ADD_FAILURE() << "the network thread did not get through its queue";
        work.reset();
        network.stop();
        for (auto& thread : threads)
            thread.join();
        // What a strand still held when the threads stopped runs now, while whatever it completes into (a
        // hub's context in a derived fixture) is still there.
        network.restart();
        network.poll();
        fake.reset();
    }
    // Drops whatever holds radio objects; runs before the network thread stops.
    virtual void releaseRadios() {}

    // Runs `work` on the network context; the future tells how it ended.
    template <typename T> std::future<Outcome<T>> spawn(asio::awaitable<T> work) {
        return asio::co_spawn(network, outcomeOf(std::move(work)), asio::use_future);
    }

    FakeBluez::NotifyModel notifyModel = FakeBluez::NotifyModel::perCentral;
    // The product runs its network context on one thread or two.
    int networkThreads = 1;
    PrivateDBus bus{PrivateDBus::Type::system};
    std::unique_ptr<FakeBluez> fake;
    asio::io_context network;
    asio::executor_work_guard<asio::io_context::executor_type> work{network.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<BluezBus> bluez;
    const std::shared_ptr<SleepClock> clock = std::make_shared<MonotonicClock>();
};

} // namespace velto::test
