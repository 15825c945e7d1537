// The application's own shutdown order with a streaming studio that never answers the client's close: every
// studio connection goes before the network context it lives on.

#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMacKit/studio/OBSClient.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMacKit/studio/StudioTestServer.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QQmlEngine>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

TEST(ApplicationShutdownTest, QuittingWhileTheStudioLeavesTheCloseUnansweredEndsEveryConnection) {
    VELTO_REQUIRE_DISPLAY();
    // The studio on a thread of its own, so that it keeps its sockets whatever the application does.
    asio::io_context studioContext;
    auto studioWork = asio::make_work_guard(studioContext);
    std::thread studioThread([&] { studioContext.run(); });
    {
        test::StudioTestServer::Options deaf;
        deaf.manner = test::StudioTestServer::Manner::deafAfterIdentified;
        test::StudioTestServer studio(studioContext, deaf);

        test::ScopedTemporaryDirectory state;
        {
            JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain),
                                          state.path() / "defaults");
            defaults.set(OBSClient::hostKey, "127.0.0.1");
            defaults.set(OBSClient::portKey, int64_t(studio.port()));
        }
        VeltoMacApp::Options options;
        options.arguments = {"velto-mac", "--uitest-reset"};
        options.stateDirectory = state.path();
        options.bindHost = "127.0.0.1";
        options.advertise = false;

        QtMainContext main;
        NetworkThreads network(1);
        auto app = std::make_unique<VeltoMacApp>(main.get_executor(), network.executor(), std::move(options));
        ASSERT_TRUE(app->launch());
        // The studio client the deck editor connects, as QML reaches it.
        auto* editor =
            app->engine().singletonInstance<EditorHub*>(qmlTypeId("Velto.Editor", 1, 0, "EditorHub"));
        ASSERT_TRUE(editor && editor->studio());
        OBSClient& client = *editor->studio();
        // A connection dropped for a new one waits for the studio's answer to its close; so would the last.
        for (int connection = 1; connection <= 2; ++connection) {
            client.connect();
            ASSERT_TRUE(test::spinUntil([&] { return client.status() == OBSClient::Status::connected(); }))
                << connection;
        }
        EXPECT_TRUE(studio.endings().empty());

        app->terminate();
        endApplication(main, std::move(app), network);
        // Both sockets were closed, neither with a close frame the studio read.
        EXPECT_TRUE(test::waitUntil([&] { return studio.endings().size() == 2; }));
        EXPECT_EQ(studio.endings(), (std::vector<std::optional<uint16_t>>{std::nullopt, std::nullopt}));
    }
    studioWork.reset();
    studioThread.join();
}

} // namespace
} // namespace velto
