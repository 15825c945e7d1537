// A forget is Velto's own record, beside the file store, not the absence of an item in the keyring: over
// fakes of the keyring (a Secret Service that says it is there) and of the file store.

#include "VeltoCore/base/DeviceIDText.h"
#include "security/KeychainTrustStore.h"
#include "tests/support/FakeSecretStore.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using test::FakeSecretStore;

constexpr const char* kService = "com.velto.pairedPeers";
const PairedPeer kPhone{{7, 1}, "Phone", SecretBytes(32, 0x11)};
const PairedPeer kOther{{7, 2}, "Other", SecretBytes(32, 0x22)};

std::string accountOf(const PairedPeer& peer) {
    return DeviceIDText::encode(peer.deviceID);
}

struct World {
    std::shared_ptr<FakeSecretStore> keyring = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeSecretStore> file = std::make_shared<FakeSecretStore>();
    World() { keyring->setPresent(true); }
    std::shared_ptr<KeychainTrustStore> start() {
        return std::make_shared<KeychainTrustStore>(kService, keyring, file);
    }
    // The phone's item as a copy of the database, a backup or the Recycle Bin gives it back.
    void restore(const PairedPeer& peer) {
        keyring->plant(kService, accountOf(peer),
                       {peer.displayName,
                        std::vector<uint8_t>(peer.keyBytes.bytes().begin(), peer.keyBytes.bytes().end())});
    }
};

// Wherever the forgotten phone's item turns up again, in this run or the next, it is refused everywhere a
// phone is looked up, and removed; a new pairing of the phone (a new key) is admitted, its old key still not.
TEST(ForgottenPairingsTest, AForgottenPairingIsRefusedWhereverItsItemTurnsUpUntilThePhoneIsPairedAnew) {
    World world;
    const auto store = world.start();
    store->remember(kPhone);
    store->remember(kOther);
    store->forget(kPhone.deviceID);

    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "in the same run");
        const auto look = restarted ? world.start() : store;
        world.restore(kPhone);
        EXPECT_TRUE(look->peer(kPhone.deviceID).isAbsent()) << "admitted through a copy of its item";
        EXPECT_EQ(look->allPeers(), std::vector<PairedPeer>{kOther});
        const auto reading = look->read();
        EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kOther});
        EXPECT_EQ(reading.problem, std::nullopt) << "the forgotten phone is said missing";
        EXPECT_EQ(world.keyring->items(kService).count(accountOf(kPhone)), 0u) << "its item was left";
    }

    const PairedPeer again{kPhone.deviceID, "Phone", SecretBytes(32, 0x33)};
    store->remember(again);
    EXPECT_EQ(store->peer(kPhone.deviceID), again);
    world.restore(kPhone);
    EXPECT_TRUE(world.start()->peer(kPhone.deviceID).isAbsent()) << "the forgotten key is admitted again";
    EXPECT_EQ(world.start()->read().peers, std::vector<PairedPeer>{kOther});
}

// A read takes its records only after it has read the keyring, under the writers' lock: a forget made while
// the keyring was read is neither lost nor said as a phone gone missing. The read is held inside the
// keyring's read while the forget runs.
TEST(ForgottenPairingsTest, AForgetMadeWhileTheKeyringIsReadIsKept) {
    World world;
    world.start()->remember(kPhone);
    world.start()->remember(kOther);
    // The service that keeps the phones can be told now, so the read has its record to write.
    const auto store =
        std::make_shared<KeychainTrustStore>(kService, world.keyring, world.file, [] { return "KeePassXC"; });

    std::promise<void> reading;
    std::promise<void> forgotten;
    world.keyring->beforeNextReadAll([&] {
        reading.set_value();
        forgotten.get_future().wait();
    });
    // Owner: this test, which joins it before anything it uses goes.
    TrustStore::Reading raced;
    std::thread reader([&] { raced = store->read(); });
    reading.get_future().wait();
    store->forget(kPhone.deviceID);
    forgotten.set_value();
    reader.join();
    EXPECT_EQ(raced.peers, std::vector<PairedPeer>{kOther}) << "the read gave the phone just forgotten";

    for (const auto& look : {store, world.start()}) {
        const auto after = look->read();
        EXPECT_EQ(after.peers, std::vector<PairedPeer>{kOther});
        EXPECT_EQ(after.problem, std::nullopt);
        EXPECT_TRUE(look->peer(kPhone.deviceID).isAbsent());
    }
}

} // namespace
} // namespace velto
