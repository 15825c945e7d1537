#include "platform/linux/SystemKeychain.h"

#include "platform/linux/SecretServiceStore.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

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

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

const PairedPeer kPaired{{1, 2}, "Phone", std::vector<uint8_t>(32, 1)};

// A keyring locked when the store is made (an auto-login, a second start): no dialog, the phones are not
// taken for none but said to be locked away, and they come back when the keyring is unlocked.
TEST(SystemKeychainTest, ALockedKeyringAsksNothingAndItsPhonesComeBackWhenUnlocked) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    ASSERT_TRUE(test::KeyringPrompter::lock());

    const auto store = makeSystemTrustStore("com.velto.test");
    EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    std::atomic<int> told{0};
    store->setAccessObserver([&] { ++told; });
    ASSERT_TRUE(waitFor([&] { return store->readProblem().has_value(); }));
    EXPECT_EQ(store->readProblem(), SecretServiceStore::lockedProblem);
    EXPECT_TRUE(store->allPeers().empty());
    EXPECT_FALSE(store->peer(kPaired.deviceID));
    // A pairing meanwhile is refused, and that asks nothing either.
    EXPECT_THROW(store->remember(PairedPeer{{3, 4}, "Other", std::vector<uint8_t>(32, 2)}), TrustStoreError);
    EXPECT_EQ(prompter.prompts(), 0);

    const int before = told;
    ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
    EXPECT_TRUE(waitFor([&] { return told > before && !store->readProblem(); }));
    EXPECT_EQ(store->allPeers(), std::vector<PairedPeer>{kPaired});
    EXPECT_EQ(prompter.prompts(), 0);
}

// No login keyring yet (a desktop that never made one): making the store asks nothing; only saving a
// pairing has the keyring ask for one, as the user pairs.
TEST(SystemKeychainTest, WithoutALoginKeyringOnlySavingAPairingAsks) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    const auto store = makeSystemTrustStore("com.velto.test");
    EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    auto secrets = std::make_shared<SecretServiceStore>();
    ASSERT_TRUE(secrets->waitForAnswer(20000));
    EXPECT_EQ(secrets->access(), SecretServiceAccess::State::noKeyring);
    EXPECT_TRUE(store->allPeers().empty());
    EXPECT_FALSE(store->readProblem());
    EXPECT_EQ(prompter.prompts(), 0);

    // Cancelled, as the prompter here does: nothing saved, and said.
    EXPECT_THROW(store->remember(kPaired), TrustStoreError);
    EXPECT_GT(prompter.prompts(), 0);
}

} // namespace
} // namespace velto
