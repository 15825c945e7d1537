// The system bus watch's states, with the bus's answer to a connect() played by the test: a report while the
// bus is there says nothing, a loss is said once however many connections tell it, the return is said once
// and told to every listener, and a stop ends the looks.

#include "platform/linux/dbus/SystemBusWatch.h"

#include "tests/support/PrivateDBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using State = SystemBusWatch::State;

// What the watch said and told, waited for with a bound.
class Record {
public:
    void say(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    void told(State state) {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
        changed_.notify_all();
    }
    bool waitForStates(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return states_.size() >= count; });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<State> states_;
};

struct Fixture {
    std::atomic<bool> busThere{true};
    std::atomic<int> looks{0};
    Record record;
    std::shared_ptr<SystemBusWatch> watch;

    explicit Fixture(std::chrono::milliseconds firstLook = 1ms) {
        SystemBusWatch::Options options;
        options.address = "unix:path=/nonexistent/bus";
        options.reachable = [this](const std::string&) {
            ++looks;
            return busThere.load();
        };
        options.firstLook = firstLook;
        options.longestPause = std::max(firstLook, 20ms);
        options.say = [this](const std::string& line) { record.say(line); };
        watch = std::make_shared<SystemBusWatch>(std::move(options));
        watch->listen([this](State state) { record.told(state); });
    }
};

TEST(SystemBusWatchTest, AConnectionDroppedByABusStillThereIsNotALoss) {
    Fixture f;
    EXPECT_EQ(f.looks, 0) << "nothing is asked while nobody reports";
    f.watch->connectionEnded("Avahi's client", "Daemon connection failed");
    // The report is looked at on the watch's thread; a second one after it is looked at as well.
    for (int i = 0; i < 1000 && f.looks < 1; ++i)
        std::this_thread::sleep_for(1ms);
    f.watch->connectionEnded("BlueZ's connection", "Connection reset");
    for (int i = 0; i < 1000 && f.looks < 2; ++i)
        std::this_thread::sleep_for(1ms);
    f.watch->stop();
    EXPECT_EQ(f.looks, 2);
    EXPECT_EQ(f.watch->state(), State::up);
    EXPECT_TRUE(f.record.lines().empty());
    EXPECT_TRUE(f.record.states().empty());
}

TEST(SystemBusWatchTest, ALossAndAReturnAreEachSaidOnceAndToldToListeners) {
    Fixture f;
    f.busThere = false;
    // Every user of the bus tells it, one after the other.
    for (const char* who : {"Avahi's client", "BlueZ's connection", "logind's connection"})
        f.watch->connectionEnded(who, "Connection reset by peer");
    ASSERT_TRUE(f.record.waitForStates(1));
    EXPECT_EQ(f.watch->state(), State::away);
    // The bus stays away for several looks; nobody is told anything more meanwhile.
    for (int i = 0; i < 2000 && f.looks < 5; ++i)
        std::this_thread::sleep_for(1ms);
    f.watch->connectionEnded("logind's connection", "Connection reset by peer");
    f.busThere = true;
    ASSERT_TRUE(f.record.waitForStates(2));
    EXPECT_EQ(f.watch->state(), State::up);
    EXPECT_EQ(f.record.states(), (std::vector<State>{State::away, State::up}));
    EXPECT_EQ(f.record.lines(), (std::vector<std::string>{
                                    SystemBusWatch::lostLine("Avahi's client", "Connection reset by peer"),
                                    SystemBusWatch::backLine()}));
    // Back, the watch asks nothing more.
    const int looks = f.looks;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.looks, looks);

    // A second loss is said again, as is its return.
    f.busThere = false;
    f.watch->connectionEnded("BlueZ's connection", "Connection reset by peer");
    ASSERT_TRUE(f.record.waitForStates(3));
    f.busThere = true;
    ASSERT_TRUE(f.record.waitForStates(4));
    EXPECT_EQ(f.record.lines().size(), 4u);
    EXPECT_EQ(f.record.lines()[2],
              SystemBusWatch::lostLine("BlueZ's connection", "Connection reset by peer"));
}

TEST(SystemBusWatchTest, AConnectionMadeWhileAwayIsLookedAtWithoutWaitingForTheNextLook) {
    // The next look would be an hour away.
    Fixture f(std::chrono::hours(1));
    f.watch->connectionMade();
    EXPECT_EQ(f.looks, 0) << "nothing is asked while the bus is there";
    f.busThere = false;
    f.watch->connectionEnded("Avahi's client", "Daemon connection failed");
    ASSERT_TRUE(f.record.waitForStates(1));
    f.busThere = true;
    f.watch->connectionMade();
    ASSERT_TRUE(f.record.waitForStates(2));
    EXPECT_EQ(f.watch->state(), State::up);
}

TEST(SystemBusWatchTest, AStopWhileTheBusIsAwayEndsTheLooksAndTellsNobody) {
    Fixture f;
    f.busThere = false;
    f.watch->connectionEnded("Avahi's client", "Daemon connection failed");
    ASSERT_TRUE(f.record.waitForStates(1));
    f.watch->stop();
    const int looks = f.looks;
    f.busThere = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.looks, looks);
    EXPECT_EQ(f.record.states(), std::vector<State>{State::away});
    // A report after the stop is dropped.
    f.watch->connectionEnded("BlueZ's connection", "Connection reset by peer");
    EXPECT_EQ(f.record.lines().size(), 1u);
}

TEST(SystemBusWatchTest, AListenerRemovedIsNotRunningAndNotCalledAgain) {
    Fixture f;
    std::atomic<bool> inside{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    const auto id = f.watch->listen([&](State) {
        if (removed) calledAfterRemoval = true;
        inside = true;
        std::this_thread::sleep_for(30ms);
        inside = false;
    });
    f.busThere = false;
    f.watch->connectionEnded("Avahi's client", "Daemon connection failed");
    for (int i = 0; i < 5000 && !inside; ++i)
        std::this_thread::sleep_for(1ms);
    f.watch->unlisten(id);
    removed = true;
    EXPECT_FALSE(inside) << "unlisten() returned while the listener ran";
    f.busThere = true;
    ASSERT_TRUE(f.record.waitForStates(2));
    EXPECT_FALSE(calledAfterRemoval);
}

// The real probe against a real bus: a bus that stops and one that starts at the same address.
TEST(SystemBusWatchTest, ARealBusStoppedAndStartedAgainIsSeenGoneAndBack) {
    test::PrivateDBus bus(test::PrivateDBus::Type::system);
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    Record record;
    SystemBusWatch::Options options;
    options.address = bus.address();
    options.firstLook = 5ms;
    options.longestPause = 50ms;
    options.say = [&](const std::string& line) { record.say(line); };
    SystemBusWatch watch(std::move(options));
    watch.listen([&](State state) { record.told(state); });
    watch.connectionEnded("a test's connection", "ended");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(watch.state(), State::up) << "the bus still answers";
    bus.stop();
    watch.connectionEnded("a test's connection", "ended");
    ASSERT_TRUE(record.waitForStates(1));
    EXPECT_EQ(watch.state(), State::away);
    bus.start();
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    ASSERT_TRUE(record.waitForStates(2));
    EXPECT_EQ(record.states(), (std::vector<State>{State::away, State::up}));
    watch.stop();
}

} // namespace
} // namespace velto
