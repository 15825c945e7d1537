#include "StudioTestServer.h"
#include "VeltoCore/runtime/MonotonicClock.h"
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

// The client as the application runs it: confined to the main context (the test's thread), its web socket
// and the studio on a network context with a thread of its own.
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
        auto client = OBSClient::create({main.get_executor(), network.get_executor(),
                                         std::make_shared<test::InMemoryUserDefaults>(), passwords,
                                         std::make_shared<MonotonicClock>()});
        bool offMain = false;
        client->addObserver(
            [&](OBSClient::Property) { offMain |= std::this_thread::get_id() != mainThread; });
        client->setOnSceneChanged([&] { offMain |= std::this_thread::get_id() != mainThread; });
        client->setHost("127.0.0.1");
        client->setPort(server.port());

        const auto runUntil = [&](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (!done() && std::chrono::steady_clock::now() < end) {
                main.restart();
                main.run_for(2ms);
            }
            return done();
        };

        for (int round = 0; round < 3; ++round) {
            client->connect();
            ASSERT_TRUE(
                runUntil([&] { return client->status() == Status::connected() && client->currentScene(); }));
            client->setScene(round % 2 == 0 ? "B" : "A");
            ASSERT_TRUE(runUntil([&] { return client->currentScene() == (round % 2 == 0 ? "B" : "A"); }));
        }
        EXPECT_EQ(client->scenes(), (std::vector<std::string>{"B", "A"}));
        server.closeAll(1001, "Server stopping.");
        EXPECT_TRUE(runUntil([&] { return client->status().is<Status::Failed>(); }));
        client->connect();
        EXPECT_TRUE(runUntil([&] { return client->status() == Status::connected(); }));
        EXPECT_FALSE(offMain);
        // Dropped while connected: the connection is cut on its own thread, without waiting for a closing
        // handshake that could outlast the network thread.
        client.reset();
        EXPECT_TRUE(runUntil([&] { return server.endings().size() == 4; }));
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

} // namespace
} // namespace velto
