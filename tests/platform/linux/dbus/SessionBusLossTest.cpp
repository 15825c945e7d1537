#include "platform/linux/dbus/SessionBusLoss.h"

#include "platform/linux/dbus/MprisMusicPlayers.h"
#include "platform/linux/dbus/PortalConnection.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedEnv.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// The answers the process gave, as the application would take them; none again at its end.
class Answers {
public:
    Answers() {
        SessionBusLoss::setAnswer([this](const std::string& why) {
            std::lock_guard lock(mutex_);
            told_.push_back(why);
            changed_.notify_all();
        });
    }
    ~Answers() { SessionBusLoss::setAnswer(nullptr); }
    std::vector<std::string> told() {
        std::lock_guard lock(mutex_);
        return told_;
    }
    // Waits (bounded) for the first answer.
    bool waitForOne() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return !told_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> told_;
};

// The session bus goes away under the connections that sdbus-c++ serves on threads of their own: the loops
// end (no exception leaves their threads, which would end the process), the process is told once, naming the
// connection, and the connections still go away in order afterwards.
TEST(SessionBusLossTest, TheSessionBusGoingAwayUnderSdbusConnectionsIsToldOnce) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(const std::string& address)> open;
        const char* named;
    };
    const Case cases[] = {
        {"the desktop portal's",
         [](const std::string& address) -> std::shared_ptr<void> {
             return PortalConnection::open({.busAddress = address});
         },
         "the desktop portal's connection"},
        {"the media players'",
         [](const std::string& address) -> std::shared_ptr<void> {
             auto players =
                 std::make_shared<MprisMusicPlayers>(MprisMusicPlayers::Options{.busAddress = address});
             players->runningPlayers(); // connects
             return players;
         },
         "the media players' connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateDBus bus;
        if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
        test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
        Answers answers;
        auto connection = c.open(bus.address());
        ASSERT_TRUE(connection);
        ::kill(bus.pid(), SIGKILL);
        ASSERT_TRUE(answers.waitForOne());
        std::this_thread::sleep_for(100ms); // a second telling, were there one
        const auto told = answers.told();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("the session bus went away"), std::string::npos) << told[0];
        EXPECT_NE(told[0].find(c.named), std::string::npos) << told[0];
        connection.reset();
    }
}

// Only the session bus's going away is the session's end: another bus going (the test's own here) tells
// nothing, and a loss noticed before the application set its answer is told as it sets it.
TEST(SessionBusLossTest, OnlyTheSessionBusEndsTheSessionAndALossBeforeTheAnswerIsToldLater) {
    test::PrivateDBus session;
    test::PrivateDBus other;
    if (!session.isRunning() || !other.isRunning()) GTEST_SKIP() << session.failure() << other.failure();
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.address());
    {
        Answers answers;
        auto connection = PortalConnection::open({.busAddress = other.address()});
        ASSERT_TRUE(connection);
        ::kill(other.pid(), SIGKILL);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(answers.told().empty());
    }
    SessionBusLoss::setAnswer(nullptr);
    auto connection = PortalConnection::open({.busAddress = session.address()});
    ASSERT_TRUE(connection);
    ::kill(session.pid(), SIGKILL);
    std::this_thread::sleep_for(1s); // noticed, with nobody to tell yet
    Answers answers;
    ASSERT_EQ(answers.told().size(), 1u);
    EXPECT_NE(answers.told()[0].find("the session bus went away"), std::string::npos);
}

// Two threads notice the loss at once (the bus's own connection and a look made as the display went): the
// one that comes second returns only once the answer the first runs has run, since its caller reads what the
// answer did (the session marked ended) as it returns.
TEST(SessionBusLossTest, ALossNoticedWhileAnotherThreadAnswersReturnsOnceTheAnswerHasRun) {
    test::PrivateDBus session;
    if (!session.isRunning()) GTEST_SKIP() << session.failure();
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.address());
    ::kill(session.pid(), SIGKILL);
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = false;
    bool ended = false;
    SessionBusLoss::setAnswer([&](const std::string&) {
        {
            std::lock_guard lock(mutex);
            answering = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mutex);
        ended = true;
    });
    std::thread first([&] { SessionBusLoss::connectionEnded(session.address(), "the first to notice"); });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return answering; }));
    }
    SessionBusLoss::connectionEnded(session.address(), "the second to notice");
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ended);
    }
    first.join();
    SessionBusLoss::setAnswer(nullptr);
}

// GDBus ends the process with SIGTERM when the bus closes its shared session connection (GSettings', the
// keyring library's): watched, that is the same one answer instead. In a process of its own, as the shared
// connection is the process's.
TEST(SessionBusLossDeathTest, GDBusSharedConnectionClosingIsToldRatherThanATerminate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::PrivateDBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    const auto run = [&bus] {
        test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
        Answers answers;
        SessionBusLoss::watchSharedGioConnection();
        // Another user of the shared connection, as GSettings is.
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!shared) std::_Exit(2);
        const auto until = [](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!done() && std::chrono::steady_clock::now() < end) {
                g_main_context_iteration(nullptr, FALSE);
                std::this_thread::sleep_for(5ms);
            }
            return done();
        };
        // The watch is in place once GDBus no longer ends the process on its closing.
        if (!until([shared] { return !g_dbus_connection_get_exit_on_close(shared); })) std::_Exit(3);
        ::kill(bus.pid(), SIGKILL);
        if (!until([&answers] { return !answers.told().empty(); })) std::_Exit(4);
        std::fprintf(stderr, "%s\n", answers.told()[0].c_str());
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "the session bus went away \\(GDBus's shared connection");
}

} // namespace
} // namespace velto
