#include "VeltoMac/DesktopServices.h"

#include "VeltoCore/base/UserFile.h"
#include "VeltoMacKit/LogDrain.h"
#include "security/KeychainTrustStore.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledMount.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace velto {
namespace {

namespace fs = std::filesystem;

TEST(DesktopServicesTest, PrivateFileIsOwnerOnlyAndReplacedWhole) {
    test::ScopedTemporaryDirectory folder;
    const fs::path code = folder.path() / "code";
    DesktopServices::writePrivateFile(code, "A first, longer code\n");
    DesktopServices::writePrivateFile(code, "B2\n");
    EXPECT_EQ(test::readWholeFile(code), "B2\n");
    struct stat info {};
    ASSERT_EQ(::stat(code.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(code.string() + ".tmp"));

    // A link planted where the file goes is replaced, never written through.
    const fs::path elsewhere = folder.path() / "elsewhere";
    DesktopServices::writePrivateFile(elsewhere, "keep\n");
    fs::remove(code);
    fs::create_symlink(elsewhere, code);
    DesktopServices::writePrivateFile(code, "C3\n");
    EXPECT_EQ(test::readWholeFile(elsewhere), "keep\n");
    EXPECT_FALSE(fs::is_symlink(code));
    EXPECT_EQ(test::readWholeFile(code), "C3\n");
}

TEST(DesktopServicesTest, StateFolderKeepsPairedKeysAndResetEmptiesTheTestService) {
    test::ScopedTemporaryDirectory state;
    const PairedPeer peer{IdempotencyKey{7, 7}, "phone", SecretBytes(32, 7)};
    const std::vector<std::string> plain{"velto-mac"};
    const std::vector<std::string> reset{"velto-mac", "--uitest-reset"};

    DesktopServices::makeTrustStore(plain, state.path())->remember(peer);
    DesktopServices::makeTrustStore(reset, state.path())->remember(peer);
    EXPECT_EQ(DesktopServices::makeTrustStore(plain, state.path())->allPeers(),
              std::vector<PairedPeer>{peer});
    // Each launch under reset starts from an empty test service and leaves the ordinary one alone.
    EXPECT_TRUE(DesktopServices::makeTrustStore(reset, state.path())->allPeers().empty());
    EXPECT_EQ(DesktopServices::makeTrustStore(plain, state.path())->allPeers().size(), 1u);
}

TEST(DesktopServicesTest, EveryFolderOfTheHubsOwnStateIsOwnerOnlyAtStart) {
    test::ScopedTemporaryDirectory temp;
    const fs::path state = temp.path() / "state";
    const std::vector<fs::path> folders{state, state / "defaults", state / "keychain"};
    for (const auto& folder : folders) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
    }
    asio::io_context io;
    DesktopServices::Options options;
    options.mainExecutor = io.get_executor();
    options.arguments = {"velto-mac"};
    options.stateDirectory = state;
    options.advertise = false;
    options.injector = std::make_shared<test::RecordingInjector>();
    options.phoneLog =
        std::make_shared<LogDrain>(LogDrain::Options{state / "logs", asio::ip::make_address("127.0.0.1"), 0});
    DesktopServices::ports(std::move(options));

    const auto mode = [](const fs::path& folder) {
        struct stat info {};
        return ::stat(folder.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    for (const auto& folder : folders)
        EXPECT_EQ(mode(folder), 0700u) << folder;

    // The logs' folder, left loose by an earlier run, when the drain starts.
    fs::create_directories(state / "logs");
    ::chmod((state / "logs").c_str(), 0755);
    LogDrain logs(LogDrain::Options{state / "logs", asio::ip::make_address("127.0.0.1"), 0});
    logs.start();
    EXPECT_EQ(mode(state / "logs"), 0700u);
}

// The user's data folder on a mount that stops answering (a network home), with the keychain's folder in it
// that an earlier run made: the services are made on the GUI thread at start, and its look at that folder
// and at the folders above Velto's holds them only for the reader's wait. The hub log says what did not
// answer.
TEST(DesktopServicesTest, FoldersThatStallHoldTheStartOnlyForTheReadersWait) {
    test::ScopedTemporaryDirectory temp;
    const fs::path backing = temp.path() / "backing", data = temp.path() / "data";
    fs::create_directories(backing / "keychain");
    test::StalledMount mount(backing, data / "velto");
    if (!mount.isAvailable()) GTEST_SKIP() << "no FUSE mount can be made here";
    const test::ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());
    const test::ScopedEnv state("XDG_STATE_HOME", (temp.path() / "state").string());
    const test::ScopedEnv dataHome("XDG_DATA_HOME", data.string());
    asio::io_context io;
    std::mutex mutex;
    std::vector<std::string> said;
    DesktopServices::Options options;
    options.mainExecutor = io.get_executor();
    options.arguments = {"velto-mac"};
    options.advertise = false;
    options.injector = std::make_shared<test::RecordingInjector>();
    options.store =
        std::make_shared<KeychainTrustStore>("com.velto.test", std::make_shared<test::FakeSecretStore>(),
                                             std::make_shared<test::FakeSecretStore>());
    options.phoneLog = std::make_shared<LogDrain>(
        LogDrain::Options{temp.path() / "logs", asio::ip::make_address("127.0.0.1"), 0});
    options.hubLog = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        said.push_back(line);
    };
    mount.stall();
    auto made = std::async(std::launch::async, [&] { DesktopServices::ports(std::move(options)); });
    const bool back = made.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_GT(mount.waiting(), 0u) << "nothing reached the folder that stalls";
    mount.release();
    made.wait();
    EXPECT_TRUE(back) << "the services waited on the folder";
    // The looks the folder held have ended, before it goes, once a look of the same name is answered again.
    for (const char* look : {"the keychain's folders", "folders above Velto's"}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!lookAtUserFilesWithin(look, [] { return true; }) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mutex);
    const auto says = [&](const std::string& text) {
        return std::any_of(said.begin(), said.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(says("keys: the folder " + (data / "velto").string() + " did not answer in time"))
        << testing::PrintToString(said);
    EXPECT_TRUE(
        says("folders: the folders above " + (data / "velto/keychain").string() + " did not answer in time"))
        << testing::PrintToString(said);
}

} // namespace
} // namespace velto
