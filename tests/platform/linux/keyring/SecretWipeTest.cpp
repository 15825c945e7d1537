// No key of a phone is left in memory given back to the allocator, in any form (its bytes, base64, hex):
// every block freed while a pairing is saved, read back, read again, looked up and forgotten is searched for
// the key before it goes - through the real keyring, and through the owner-only file store that holds the
// keys where no keyring service runs. The key is one no other code writes, so a block that holds it held a
// copy of ours. A service that offers no encrypted session would have the key cross the bus in GDBus's own
// buffers, which nobody wipes: it is refused the key.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/FreedBlocks.h"
#include "tests/support/PrivateBusTest.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/StandInSecretService.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>

namespace velto {
namespace {

using test::FreedBlocks;

// Thirty-two bytes no other code writes.
constexpr std::string_view kMarker = "Velto wipe marker: a phone's key";

std::span<const uint8_t> markerBytes() {
    return {reinterpret_cast<const uint8_t*>(kMarker.data()), kMarker.size()};
}

bool holds(const std::vector<PairedPeer>& peers, const PairedPeer& phone) {
    return std::find(peers.begin(), peers.end(), phone) != peers.end();
}

// A pairing saved beside another phone's, read back by this store and by a later one (the next start),
// replaced, looked up and forgotten: the whole life of a key in a store. Only what happens after the other
// phone is kept is watched.
void liveThrough(const std::function<std::shared_ptr<KeychainTrustStore>()>& open) {
    open()->remember(PairedPeer{{8, 8}, "Another phone", SecretBytes(32, 9)});
    FreedBlocks::start();
    {
        const PairedPeer phone{{7, 7}, "Phone", SecretBytes(markerBytes())};
        const auto store = open();
        store->remember(phone);
        EXPECT_TRUE(holds(store->read().peers, phone));
        EXPECT_TRUE(store->peer(phone.deviceID).isFound());
        store->remember(phone);
        EXPECT_TRUE(holds(open()->read().peers, phone));
        store->forget(phone.deviceID);
        EXPECT_FALSE(holds(store->read().peers, phone));
    }
    FreedBlocks::stop();
}

class SecretWipeTest : public testing::Test {
protected:
    void SetUp() override {
        if (!FreedBlocks::available())
            GTEST_SKIP() << "only a sanitized build lets the test see each block freed";
        FreedBlocks::clear();
        FreedBlocks::lookFor("the key", markerBytes());
    }
    void TearDown() override { FreedBlocks::clear(); }
};

TEST_F(SecretWipeTest, NoKeyOfAPhoneIsLeftInMemoryGivenBackByTheKeyring) {
    VELTO_UNDER_PRIVATE_KEYRING();
    liveThrough([] {
        auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
        return store;
    });
    EXPECT_EQ(FreedBlocks::found(), std::vector<std::string>{}) << "blocks freed with the key in them";
}

// The file holds the key as base64 in JSON: read, written and rewritten without a copy left behind.
TEST_F(SecretWipeTest, NoKeyOfAPhoneIsLeftInMemoryGivenBackByTheFileStore) {
    char pattern[] = "/tmp/velto-wipe-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path folder = pattern;
    liveThrough([&] {
        auto refusing = std::make_shared<test::FakeSecretStore>();
        refusing->failStores(-1);
        auto store = std::make_shared<KeychainTrustStore>(
            "com.velto.test", refusing, std::make_shared<FileSecretStore>(folder / "keychain"));
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::legacyFile);
        return store;
    });
    EXPECT_EQ(FreedBlocks::found(), std::vector<std::string>{}) << "blocks freed with the key in them";
    std::filesystem::remove_all(folder);
}

// A service that serves secrets only in the clear (no "dh-ietf1024-sha256-aes128-cbc-pkcs7" session): a phone
// it keeps is not read through it, a new pairing is not saved in it, each saying why, and no key crosses the
// bus. The phone kept there was put there before the watch began.
TEST_F(SecretWipeTest, NoKeyCrossesTheBusToAServiceThatOffersNoEncryption) {
    VELTO_ON_PRIVATE_BUS();
    using Service = test::StandInSecretService;
    const PairedPeer kept{{8, 8}, "Kept phone", SecretBytes(markerBytes())};
    const PairedPeer paired{{7, 7}, "Phone", SecretBytes(markerBytes())};
    Service::Setup setup;
    setup.collections = {{"c1",
                          "Passwords",
                          false,
                          {Service::itemOf("com.velto.test", DeviceIDText::encode(kept.deviceID),
                                           kept.displayName, kept.keyBytes.bytes())}}};
    setup.defaultCollection = "c1";
    setup.encryption = Service::Encryption::refused;
    std::unique_ptr<Service> service;
    for (int attempt = 0; attempt < 50 && !(service && service->running()); ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        service = std::make_unique<Service>(std::getenv("VELTO_PRIVATE_BUS"), setup);
    }
    ASSERT_TRUE(service->running());

    const std::string why = "it offers no encrypted session, and Velto sends no key across the session bus "
                            "unencrypted";
    FreedBlocks::start();
    {
        const auto store = makeSystemTrustStore("com.velto.test");
        const auto reading = store->read();
        EXPECT_TRUE(reading.peers.empty());
        EXPECT_THAT(reading.problem.value_or(""), testing::HasSubstr(why));
        EXPECT_TRUE(store->peer(kept.deviceID).isUnknown()) << "not read, never absent";
        try {
            store->remember(paired);
            ADD_FAILURE() << "saved in the clear";
        } catch (const TrustStoreError& e) {
            EXPECT_THAT(e.reason(), testing::HasSubstr(why));
        }
    }
    FreedBlocks::stop();
    EXPECT_EQ(FreedBlocks::found(), std::vector<std::string>{}) << "blocks freed with the key in them";
    EXPECT_EQ(service->calls("Service.GetSecrets") + service->calls("Item.GetSecret"), 0);
    EXPECT_EQ(service->calls("Collection.CreateItem") + service->calls("Item.SetSecret"), 0);
}

} // namespace
} // namespace velto
