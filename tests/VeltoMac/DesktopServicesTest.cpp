#include "VeltoMac/DesktopServices.h"

#include "tests/support/ScopedTemporaryDirectory.h"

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
    const PairedPeer peer{IdempotencyKey{7, 7}, "phone", std::vector<uint8_t>(32, 7)};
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

} // namespace
} // namespace velto
