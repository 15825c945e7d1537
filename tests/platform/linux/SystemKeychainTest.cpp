#include "platform/linux/SystemKeychain.h"

#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace velto {
namespace {

using test::ScopedEnv;

TEST(SystemKeychainTest, WithoutASessionBusPairingsGoToThePrivateFile) {
    char pattern[] = "/tmp/velto-system-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path root = pattern;
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        ScopedEnv runtime("XDG_RUNTIME_DIR", root.string());
        ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::legacyFile);
        store->remember(PairedPeer{{1, 2}, "Phone", std::vector<uint8_t>(32, 1)});
        EXPECT_TRUE(std::filesystem::exists(root / "data" / "velto" / "keychain" / "com.velto.test.json"));
    }
    std::filesystem::remove_all(root);
}

TEST(SystemKeychainTest, ARunningSecretServiceIsPreferred) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const auto store = makeSystemTrustStore("com.velto.test");
    EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    store->remember(PairedPeer{{1, 2}, "Phone", std::vector<uint8_t>(32, 1)});
    EXPECT_EQ(store->allPeers().size(), 1u);
}

} // namespace
} // namespace velto
