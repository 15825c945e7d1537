// One keyring conversation carries the phones' keys and the studio password: the listener's thread remembers
// and looks up phones while the settings window's thread reads and writes the password, on one store.

#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SecretServiceStudioPassword.h"
#include "security/KeychainTrustStore.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/PrivateKeyring.h"

#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = StudioPasswordStore::Outcome;

PairedPeer phone(uint64_t low, uint8_t key) {
    return PairedPeer{{0xC0FFEE, low}, "Phone", SecretBytes(32, key)};
}

TEST(SharedKeyringThreadedTest, PhonesAndTheStudioPasswordShareOneConversationFromTwoThreads) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const auto keyring = std::make_shared<SecretServiceStore>();
    KeychainTrustStore phones("com.velto.shared", keyring, std::make_shared<test::FakeSecretStore>());
    ASSERT_EQ(phones.backend(), KeychainTrustStore::Backend::dataProtection);
    SecretServiceStudioPassword password(keyring);

    constexpr int kRounds = 5;
    // Both threads are joined here, before the stores they use go.
    std::thread listener([&] {
        for (int i = 0; i < kRounds; ++i) {
            phones.remember(phone(uint64_t(i), uint8_t(i + 1)));
            EXPECT_EQ(phones.peer({0xC0FFEE, uint64_t(i)}), phone(uint64_t(i), uint8_t(i + 1)));
        }
        phones.forget({0xC0FFEE, 0});
    });
    std::thread settings([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Bytes typed = {'p', uint8_t('0' + i)};
            EXPECT_EQ(password.write(typed), Outcome::done());
            EXPECT_EQ(password.read(), Lookup<SecretBytes>::found(SecretBytes(typed)));
        }
    });
    listener.join();
    settings.join();

    EXPECT_EQ(phones.allPeers().size(), std::size_t(kRounds - 1));
    EXPECT_EQ(password.read(),
              Lookup<SecretBytes>::found(SecretBytes(Bytes{'p', uint8_t('0' + kRounds - 1)})));
    const auto items = keyring->list(std::string(StudioPasswordStore::service));
    ASSERT_TRUE(items.isFound());
    EXPECT_EQ(items->size(), 1u) << "one password item, written over in place";
}

} // namespace
} // namespace velto
