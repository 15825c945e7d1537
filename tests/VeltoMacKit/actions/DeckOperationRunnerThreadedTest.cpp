// A launch that blocks (GIO forks and waits for the exec) runs away from the hub's executor: the hub's
// executor keeps turning while it runs, and the press resumes there afterwards.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMacKit/actions/DeckOperationRunner.h"
#include "tests/support/FakeDeckDesktop.h"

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
class AnsweredOpener final : public AppOpener {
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
    Failure launchInBackground(const std::string&) override { return std::nullopt; }
    Failure openNewInstance(const std::string&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
    Failure openURL(const std::string&, const std::optional<std::string>&, bool) override {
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

} // namespace
} // namespace velto
