#include "StudioTestServer.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "VeltoMacKit/studio/OBSClient.h"
#include "tests/support/FakeStudioPasswordStore.h"
#include "tests/support/InMemoryUserDefaults.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Status = OBSClient::Status;

// Runs the main context on this thread until `done` holds; false after five seconds.
bool runUntil(asio::io_context& main, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) {
        main.restart();
        main.run_for(2ms);
    }
    return done();
}

// The client as the application runs it: confined to the main context (the test's thread), its web socket
// and the studio on a network context with a thread of its own, its password read on another.
TEST(OBSClientThreadedTest, ResultsComeBackToTheMainExecutor) {
    asio::io_context main;
    asio::io_context network;
    auto work = asio::make_work_guard(network);
    std::thread networkThread([&] { network.run(); });
    const auto mainThread = std::this_thread::get_id();

    {
        test::StudioTestServer::Options options;
        options.password = "pw";
        options.scenes = {"A", "B"};
        options.currentScene = "A";
        test::StudioTestServer server(network, options);
        auto passwords = std::make_shared<test::FakeStudioPasswordStore>();
        passwords->plant("pw");
        // The password read for each hello on a thread of its own, as in the application.
        auto client = OBSClient::create(
            {main.get_executor(), network.get_executor(), std::make_shared<test::InMemoryUserDefaults>(),
             passwords, std::make_shared<MonotonicClock>(), std::make_shared<OffThreadCalls>(1)});
        bool offMain = false;
        client->addObserver(
            [&](OBSClient::Property) { offMain |= std::this_thread::get_id() != mainThread; });
        client->setOnSceneChanged([&] { offMain |= std::this_thread::get_id() != mainThread; });
        client->setHost("127.0.0.1");
        client->setPort(server.port());

        for (int round = 0; round < 3; ++round) {
            client->connect();
            ASSERT_TRUE(runUntil(
                main, [&] { return client->status() == Status::connected() && client->currentScene(); }));
            client->setScene(round % 2 == 0 ? "B" : "A");
            ASSERT_TRUE(
                runUntil(main, [&] { return client->currentScene() == (round % 2 == 0 ? "B" : "A"); }));
        }
        EXPECT_EQ(client->scenes(), (std::vector<std::string>{"B", "A"}));
        server.closeAll(1001, "Server stopping.");
        EXPECT_TRUE(runUntil(main, [&] { return client->status().is<Status::Failed>(); }));
        client->connect();
        EXPECT_TRUE(runUntil(main, [&] { return client->status() == Status::connected(); }));
        EXPECT_FALSE(offMain);
        // Dropped while connected: the connection is cut on its own thread, without waiting for a closing
        // handshake that could outlast the network thread.
        client.reset();
        EXPECT_TRUE(runUntil(main, [&] { return server.endings().size() == 4; }));
        EXPECT_EQ(server.endings().back(), std::nullopt);
        // The client's last task ends once its connection's end has come back: then nothing is left.
        main.restart();
        main.run_for(5s);
        EXPECT_TRUE(main.stopped());
    }
    work.reset();
    network.stop();
    networkThread.join();
}

SecretBytes text(std::string_view typed) {
    return SecretBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(typed.data()), typed.size()));
}

// The password as the editor stores it: on a thread of its own, while the store (a keyring slow to answer)
// holds the first write, more commits. The store sees that write and then only the latest text, which
// is what it holds at the end; every answer comes back to the main executor. Dropped while a write waits, the
// client's end cuts that write short rather than waiting for the store.
TEST(OBSClientThreadedTest, CommitsMadeWhileOneIsWrittenAreStoredAsTheLatestOffTheMainExecutor) {
    asio::io_context main;
    const auto mainThread = std::this_thread::get_id();
    auto passwords = std::make_shared<test::FakeStudioPasswordStore>();
    const auto makeClient = [&] {
        // Owner: the client, as in the application; its end stops the store's calls first.
        auto calls = OffThreadCalls::stoppingHandle(std::make_shared<OffThreadCalls>(1),
                                                    [passwords] { passwords->stopAsking(); });
        return OBSClient::create({main.get_executor(),
                                  {},
                                  std::make_shared<test::InMemoryUserDefaults>(),
                                  passwords,
                                  std::make_shared<MonotonicClock>(),
                                  calls});
    };

    auto client = makeClient();
    bool offMain = false;
    client->addObserver([&](OBSClient::Property) { offMain |= std::this_thread::get_id() != mainThread; });
    passwords->holdWrites(true);
    client->commitPassword(text("s"));
    ASSERT_TRUE(runUntil(main, [&] { return passwords->writeWaiting(); }));
    for (const char* typed : {"se", "sec", "secr", "secre", "secret"})
        client->commitPassword(text(typed));
    EXPECT_TRUE(client->passwordState().writing);
    passwords->holdWrites(false);
    ASSERT_TRUE(runUntil(main, [&] { return !client->passwordState().writing; }));
    EXPECT_EQ(passwords->writes(), 2);
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'s', 'e', 'c', 'r', 'e', 't'}}));
    EXPECT_EQ(client->passwordState().held, OBSClient::PasswordState::Held::stored);
    EXPECT_FALSE(offMain);

    passwords->holdWrites(true);
    client->commitPassword(text("other"));
    ASSERT_TRUE(runUntil(main, [&] { return passwords->writeWaiting(); }));
    client.reset();
    EXPECT_TRUE(passwords->cutShort());
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'s', 'e', 'c', 'r', 'e', 't'}}));
}

} // namespace
} // namespace velto
