// A launch that blocks (GIO forks and waits for the exec) runs away from the hub's executor: the hub's
// executor keeps turning while it runs, and the press resumes there afterwards; and the desktop's ports
// outlive a call still running there when the desktop goes.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMacKit/actions/DeckOperationRunner.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

// Opens an app only once the hub's executor has answered it from its own queue: where the opening blocks
// that executor, no answer comes and the opening gives up after a bound.
class AnsweredOpener final : public test::QuietAppOpener {
public:
    std::atomic<bool> asking{false};
    std::promise<void> answer;
    std::atomic<bool> answered{false};
    std::thread::id openedOn;

    Failure openApplication(const std::string&) override {
        openedOn = std::this_thread::get_id();
        asking = true;
        answered = answer.get_future().wait_for(5s) == std::future_status::ready;
        return std::nullopt;
    }
};

TEST(DeckOperationRunnerThreadedTest, ALaunchThatBlocksLeavesTheHubsExecutorFree) {
    asio::io_context hub;
    MonotonicClock clock;
    test::FakeDeckDesktop fakes(clock);
    DeckDesktop desktop = fakes.ports();
    auto opener = std::make_shared<AnsweredOpener>();
    desktop.opener = opener;
    desktop.offThread = std::make_shared<OffThreadCalls>(1);
    DeckOperationRunner runner(desktop, clock, [](const std::string&) {});

    std::thread::id resumedOn;
    const auto press = [&]() -> asio::awaitable<void> {
        co_await runner.openApplication("/apps/a.desktop");
        resumedOn = std::this_thread::get_id();
    };
    // The hub's own work meanwhile: it answers the opener once it asks.
    const auto meanwhile = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(hub);
        for (int turn = 0; turn < 5000 && !opener->asking; ++turn) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        opener->answer.set_value();
    };
    asio::co_spawn(hub, press, asio::detached);
    asio::co_spawn(hub, meanwhile, asio::detached);
    hub.run();

    EXPECT_TRUE(opener->answered);
    EXPECT_NE(opener->openedOn, std::this_thread::get_id());
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// Opens an app only once let through (bounded), and notes whether it was destroyed while an opening ran.
class GatedOpener final : public test::QuietAppOpener {
public:
    struct State {
        std::atomic<bool> opening{false};
        std::atomic<bool> destroyed{false};
        std::atomic<bool> destroyedWhileOpening{false};
        std::promise<void> gate;
    };
    explicit GatedOpener(std::shared_ptr<State> state)
        : state_(std::move(state)) {}
    ~GatedOpener() override {
        state_->destroyedWhileOpening = state_->opening.load();
        state_->destroyed = true;
    }

    Failure openApplication(const std::string&) override {
        // Only the shared state is touched here: the point is to see the order, not to crash on it.
        auto state = state_;
        state->opening = true;
        state->gate.get_future().wait_for(10s);
        state->opening = false;
        return std::nullopt;
    }

private:
    std::shared_ptr<State> state_;
};

// The hub goes while a press's opening still runs off its executor: the desktop's last copy waits for that
// call before its ports go, although the calls' executor is kept by another holder (the launcher, which
// watches its children there).
TEST(DeckOperationRunnerThreadedTest, TheDesktopsPortsOutliveACallStillRunningWhenItGoes) {
    asio::io_context hub;
    MonotonicClock clock;
    test::FakeDeckDesktop fakes(clock);
    auto state = std::make_shared<GatedOpener::State>();
    auto calls = std::make_shared<OffThreadCalls>(1);
    auto runner = [&] {
        DeckDesktop desktop = fakes.ports();
        desktop.opener = std::make_shared<GatedOpener>(state);
        desktop.offThread = OffThreadCalls::stoppingHandle(calls);
        return std::make_unique<DeckOperationRunner>(std::move(desktop), clock, [](const std::string&) {});
    }();
    asio::co_spawn(hub, runner->openApplication("/apps/a.desktop"), asio::detached);
    ASSERT_TRUE(test::waitUntil([&] {
        hub.poll();
        return state->opening.load();
    }));

    // On a thread of its own: the last copy may wait there for the call.
    std::thread going([&] { runner.reset(); });
    // The opener must not go while its call runs; give a wrong order the time to show.
    EXPECT_FALSE(test::waitUntil([&] { return state->destroyed.load(); }, 300ms));
    state->gate.set_value();
    going.join();
    EXPECT_TRUE(state->destroyed);
    EXPECT_FALSE(state->destroyedWhileOpening);
}

} // namespace
} // namespace velto
