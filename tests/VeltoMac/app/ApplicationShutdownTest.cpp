// The application's own shutdown order with a streaming studio that never answers the client's close (every
// studio connection goes before the network context it lives on), and with deck presses waiting on an
// application that stopped answering (the hub ends within the quit, on the GUI thread).

#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMacKit/studio/OBSClient.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/ApplicationInOrder.h"
#include "tests/VeltoMac/app/MenuAppScene.h"
#include "tests/VeltoMacKit/studio/StudioTestServer.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/ThreadedContext.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QQmlEngine>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

// Past the studio client's own limit on setting a connection up, so that its verdict, not the wait, ends an
// attempt.
constexpr int kPastSetUp =
    int(std::chrono::duration_cast<std::chrono::milliseconds>(2 * OBSClient::setupLimit).count());

std::string describe(const OBSClient::Status& status) {
    if (const auto* failed = std::get_if<OBSClient::Status::Failed>(&status.value))
        return "failed: " + failed->text;
    return status.is<OBSClient::Status::Connecting>() ? "connecting" : "disconnected";
}

TEST(ApplicationShutdownTest, QuittingWhileTheStudioLeavesTheCloseUnansweredEndsEveryConnection) {
    VELTO_REQUIRE_DISPLAY();
    // The studio on a thread of its own, so that it keeps its sockets whatever the application does. Made
    // first, so that it goes last, whichever way the test ends.
    test::ThreadedContext studioThread;
    test::StudioTestServer::Options deaf;
    deaf.manner = test::StudioTestServer::Manner::deafAfterIdentified;
    test::StudioTestServer studio(studioThread.io(), deaf);

    test::ScopedTemporaryDirectory state;
    {
        JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), state.path() / "defaults");
        defaults.set(OBSClient::hostKey, "127.0.0.1");
        defaults.set(OBSClient::portKey, int64_t(studio.port()));
    }
    VeltoMacApp::Options options;
    options.arguments = {"velto-mac", "--uitest-reset"};
    options.stateDirectory = state.path();
    options.bindHost = "127.0.0.1";
    options.advertise = false;

    test::ApplicationInOrder running(std::move(options));
    ASSERT_TRUE(running.app->launch());
    // The studio client the deck editor connects, as QML reaches it.
    auto* editor =
        running.app->engine().singletonInstance<EditorHub*>(qmlTypeId("Velto.Editor", 1, 0, "EditorHub"));
    ASSERT_TRUE(editor && editor->studio());
    OBSClient& client = *editor->studio();
    // A connection dropped for a new one waits for the studio's answer to its close; so would the last.
    for (int connection = 1; connection <= 2; ++connection) {
        client.connect();
        // Until the client is done trying: it fails an attempt itself past its set-up limit.
        ASSERT_TRUE(test::spinUntil([&] { return !client.status().is<OBSClient::Status::Connecting>(); },
                                    kPastSetUp));
        ASSERT_EQ(client.status(), OBSClient::Status::connected())
            << "connection " << connection << ": " << describe(client.status());
    }
    EXPECT_TRUE(studio.endings().empty());

    running.quit();
    // Both sockets were closed, neither with a close frame the studio read.
    EXPECT_TRUE(test::waitUntil([&] { return studio.endings().size() == 2; }, 10s));
    EXPECT_EQ(studio.endings(), (std::vector<std::optional<uint16_t>>{std::nullopt, std::nullopt}));
}

// The settings file cannot be replaced while the application runs: the writer says so once, and the quit's
// own last save, failing too, says so again, as those changes are then lost.
TEST(ApplicationShutdownTest, ASaveStillFailingAtQuitIsLogged) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory state;
    VeltoMacApp::Options options;
    options.arguments = {"velto-mac"};
    options.stateDirectory = state.path();
    options.bindHost = "127.0.0.1";
    options.advertise = false;
    test::ScopedLogCapture logs;
    const auto failures = [&](std::string_view ending) {
        const auto texts = logs->texts("defaults");
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.starts_with("defaults: could not save ") && text.ends_with(ending);
        });
    };
    test::ApplicationInOrder running(std::move(options));
    ASSERT_TRUE(running.app->launch());
    // A folder where the file is: the new file cannot be renamed over it.
    const auto file = state.path() / "defaults" / "com.velto.mac.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "in-the-way");
    running.app->server()->setLinkPreference(LinkPreference::wifi);
    ASSERT_TRUE(test::spinUntil([&] { return failures(" - trying again later") == 1; }, 10000));

    running.quit();
    EXPECT_GE(failures(" - the latest changes are not saved"), 1);
    EXPECT_EQ(failures(" - trying again later"), 1);
}

// Runs velto-phone to its end while this thread's event loop serves the application; its output.
std::string runPhone(const QStringList& arguments) {
    QProcess phone;
    phone.start(VELTO_PHONE_PROGRAM, arguments);
    phone.waitForStarted(10000);
    test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000);
    return (phone.readAllStandardOutput() + phone.readAllStandardError()).toStdString();
}

// Its own suite, so that it runs in a process of its own: GLib reads the folder of the desktop's entries
// once.
TEST(QuitWhileADeckPressWaitsTest, TheHubEndsOnTheGuiThreadWithinTheQuit) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    const auto data = folder.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    test::MenuAppScene scene(test::appDisplay(), data);
    if (!scene.failure().empty()) GTEST_SKIP() << scene.failure();
    const auto state = folder.path() / "state";
    {
        JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), state / "defaults");
        scene.bindMenuKey(defaults);
    }
    const auto ready = folder.path() / "ready";
    const auto code = folder.path() / "code";
    const auto key = folder.path() / "phone.key";
    VeltoMacApp::Options options;
    options.arguments = {"velto-mac"};
    options.stateDirectory = state;
    options.bindHost = "127.0.0.1";
    options.advertise = false;
    options.openPairingWindow = true;
    options.pairingCodeFile = code;
    options.readyFile = ready;

    test::ApplicationInOrder running(std::move(options));
    ASSERT_TRUE(running.app->launch());
    ASSERT_TRUE(test::spinUntil(
        [&] { return std::filesystem::exists(ready) && std::filesystem::exists(code); }, 30000));
    auto values = test::readyValues(ready);
    std::filesystem::remove(ready);
    runPhone({"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
              "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
              QString::fromStdString(code.string()), "--key-file", QString::fromStdString(key.string())});
    // The listener comes back with the phone's key.
    ASSERT_TRUE(test::spinUntil([&] { return std::filesystem::exists(ready); }, 30000)) << "never paired";
    values = test::readyValues(ready);

    // Three taps on the app's key while the app answers nothing: the walks of its menu take seconds each, one
    // after the other on the menu reader's thread.
    scene.freeze();
    const auto pressed =
        runPhone({"burst", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                  "--key-file", QString::fromStdString(key.string()), "--slot", "0", "--presses", "3"});
    ASSERT_TRUE(scene.waitForWalk(20000)) << "no press reached the app: " << pressed;

    const std::weak_ptr<VeltoServer> hub = running.app->server();
    QElapsedTimer quitting;
    quitting.start();
    running.quit();
    std::fprintf(stderr, "[ quit     ] %lld ms\n", (long long)quitting.elapsed());
    // Gone here, on this thread: not later, on the menu reader's thread, when its walk ends.
    EXPECT_TRUE(hub.expired());
    // A frozen app holds the quit up for no more than the reader's current call.
    EXPECT_LT(quitting.elapsed(), 15000);
}

} // namespace
} // namespace velto
