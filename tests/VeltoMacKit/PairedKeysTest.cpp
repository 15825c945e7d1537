// The paired phones as the hub keeps them, against a keychain of fakes: reads that cannot tell keep the
// phones known, and a key that stayed for a phone that left is taken back once the keychain lets it, and only
// while the keychain still holds that key.

#include "VeltoMacKit/hub/PairedKeys.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "security/InMemoryTrustStore.h"
#include "security/KeychainTrustStore.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/RecordingHubPart.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

const PairedPeer kPixel{{7, 7}, "Pixel", SecretBytes(32, 7)};
const PairedPeer kAlice{{0xa11ce, 2}, "Alice", SecretBytes(32, 1)};

struct KeysHub final : test::RecordingHubPart<PairedKeys::Context> {
    void keysRead() override { ++reads; }
    void keyTakenBack(const PendingTakeBack& takenBack) override { takenBack_.push_back(takenBack); }
    int reads = 0;
    std::vector<PendingTakeBack> takenBack_;
};

struct KeysRig {
    KeysRig() { store->remember(kPixel); }
    ~KeysRig() {
        hub.anchor.reset();
        vt.runUntilIdle();
    }
    void read() {
        keys.reload();
        vt.runUntilIdle();
    }
    bool stored(const PairedPeer& peer) {
        const auto items = keychain->items(std::string(KeychainTrustStore::defaultService));
        const auto found = items.find(DeviceIDText::encode(peer.deviceID));
        return found != items.end() && found->second.secret &&
               SecretBytes(*found->second.secret) == peer.keyBytes;
    }

    test::VirtualTime vt;
    std::shared_ptr<test::FakeSecretStore> keychain = std::make_shared<test::FakeSecretStore>();
    std::shared_ptr<KeychainTrustStore> store = std::make_shared<KeychainTrustStore>(
        std::string(KeychainTrustStore::defaultService), keychain, std::make_shared<test::FakeSecretStore>());
    KeysHub hub;
    PairedKeys keys{hub, HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")),
                    PairedKeys::Ports{store, {}, nullptr}};
};

TEST(PairedKeysTest, AReadThatCannotTellKeepsThePhonesKnown) {
    KeysRig r;
    r.read();
    ASSERT_EQ(r.keys.known()->allPeers(), std::vector<PairedPeer>{kPixel});
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "not answering");
        if (locked)
            r.keychain->setLocked(true);
        else
            r.keychain->failReads("the keychain did not answer");
        r.read();
        EXPECT_EQ(r.keys.known()->allPeers(), std::vector<PairedPeer>{kPixel});
        EXPECT_TRUE(r.keys.problem());
        EXPECT_EQ(r.keys.locked(), locked);
        r.keychain->setLocked(false);
        r.keychain->failReads(std::nullopt);
    }
}

// A phone that left before its pairing was saved, its key written and not taken back (the keychain locked in
// between): the phone shows as the keychain holds it until the key is taken back, after the first read that
// comes through; a phone paired again meanwhile keeps its new key.
TEST(PairedKeysTest, AKeyThatStayedIsTakenBackOnceTheKeychainLetsIt) {
    const PairedPeer pixelAnew{kPixel.deviceID, "Pixel", SecretBytes(32, 9)};
    struct Row {
        const char* label;
        PendingTakeBack stayed;
        // Written meanwhile by a later pairing, which is kept.
        std::optional<PairedPeer> pairedAgain;
        std::vector<PairedPeer> knownWhileLocked;
        std::vector<PairedPeer> storedAfter;
    };
    const Row rows[] = {
        {"a new phone", {kAlice, std::nullopt}, std::nullopt, {kPixel, kAlice}, {kPixel}},
        {"a paired phone that paired again", {pixelAnew, kPixel}, std::nullopt, {kPixel}, {kPixel}},
        {"a new phone, paired again since",
         {kAlice, std::nullopt},
         PairedPeer{kAlice.deviceID, "Alice", SecretBytes(32, 3)},
         {kPixel, kAlice},
         {PairedPeer{kAlice.deviceID, "Alice", SecretBytes(32, 3)}, kPixel}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        KeysRig r;
        r.read();
        r.store->remember(row.stayed.written);
        r.keychain->setLocked(true);
        r.keys.takeBackLater(row.stayed);
        r.read();
        EXPECT_EQ(r.keys.known()->allPeers(), row.knownWhileLocked);
        EXPECT_TRUE(r.stored(row.stayed.written)) << "nothing is taken back while the keychain is locked";
        EXPECT_EQ(r.keys.pendingTakeBacks().size(), 1u);

        r.keychain->setLocked(false);
        if (row.pairedAgain) r.store->remember(*row.pairedAgain);
        r.read();
        EXPECT_TRUE(r.keys.pendingTakeBacks().empty());
        ASSERT_EQ(r.hub.takenBack_.size(), 1u);
        EXPECT_EQ(r.hub.takenBack_[0], row.stayed);
        auto stored = r.store->read().peers;
        std::ranges::sort(stored, {}, [](const PairedPeer& p) { return p.deviceID.low; });
        EXPECT_EQ(stored, row.storedAfter);
        EXPECT_EQ(r.keys.known()->allPeers().size(), row.storedAfter.size());
    }
}

// The phones' keyring stays locked while the one a new phone goes to is open: a pairing's open makes only the
// latter ready; an Unlock pressed while it is under way is not answered by it, and opens the phones' own.
TEST(PairedKeysTest, AnUnlockThatJoinsAPairingsOpenIsAnsweredByItsOwn) {
    struct Keyrings final : TrustStore {
        Lookup<PairedPeer> peer(const IdempotencyKey& id) override { return inner.peer(id); }
        std::vector<PairedPeer> allPeers() override { return inner.allPeers(); }
        Lookup<PairedPeer> remember(const PairedPeer& peer) override { return inner.remember(peer); }
        void forget(const IdempotencyKey& id) override { inner.forget(id); }
        void forgetEverything() override { inner.forgetEverything(); }
        SecretStore::Opening open() override {
            ++opens;
            return {SecretStore::Opening::Outcome::notUnlocked, {}};
        }
        SecretStore::Opening openForNewPhones() override {
            ++newPhoneOpens;
            return {};
        }
        InMemoryTrustStore inner;
        int opens = 0, newPhoneOpens = 0;
    };
    test::VirtualTime vt;
    KeysHub hub;
    const auto store = std::make_shared<Keyrings>();
    PairedKeys keys{hub, HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")),
                    PairedKeys::Ports{store, {}, nullptr}};
    std::vector<std::pair<std::string, SecretStore::Opening::Outcome>> told;
    keys.open([&](const SecretStore::Opening& opened) { told.emplace_back("pairing", opened.outcome); },
              true);
    keys.open([&](const SecretStore::Opening& opened) { told.emplace_back("unlock", opened.outcome); });
    vt.runUntilIdle();

    EXPECT_EQ(store->newPhoneOpens, 1);
    EXPECT_EQ(store->opens, 1) << "the phones' keyrings are asked for on their own";
    EXPECT_EQ(told, (std::vector<std::pair<std::string, SecretStore::Opening::Outcome>>{
                        {"pairing", SecretStore::Opening::Outcome::open},
                        {"unlock", SecretStore::Opening::Outcome::notUnlocked}}));
    EXPECT_FALSE(keys.opening());
    hub.anchor.reset();
    vt.runUntilIdle();
}

} // namespace
} // namespace velto
