#include "VeltoMac/DesktopServices.h"

#include "VeltoMacKit/LogDrain.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace
} // namespace velto
