/*
 * Checks how paired phones are written to, read from and removed from a keychain, and what
 * admission makes of the answers. KeychainTrustStore runs over two fake secret stores whose faults
 * (refused, garbled or locked) are armed just before the call that should meet them. The write
 * tests follow one path: read the earlier item, store the new one, read it back, and undo it if
 * that fails. The last tests hand a store to AdmissionControl and EnrolmentServer, where a phone
 * that cannot be looked up must be kept apart from one that is not paired.
 */
#include "security/KeychainTrustStore.h"

#include "security/AdmissionControl.h"
#include "security/EnrolmentServer.h"
#include "security/InMemoryTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/support/FakeSecretStore.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using test::FakeSecretStore;

constexpr const char* kService = "com.velto.pairedPeers";
// The account text of {1, 0xff}: each half of the identifier as 16 lowercase hex digits, high half
// first. It is the account that peer(0xff, ...) is stored under.
const std::string kAccount = "0000000000000001"
                             "00000000000000ff";

// The high half is fixed at 1, so low alone tells phones apart. The key is fill repeated keyLength
// times, which lets a test see from one byte which pairing it got back.
PairedPeer peer(uint64_t low, std::string name, uint8_t fill, std::size_t keyLength = 32) {
    return PairedPeer{{1, low}, std::move(name), SecretBytes(keyLength, fill)};
}

class KeychainTrustStoreTest : public testing::Test {
protected:
    std::shared_ptr<FakeSecretStore> service = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeSecretStore> file = std::make_shared<FakeSecretStore>();
    // Declared after the two fakes because members are initialised in order and this one takes
    // both. It is built before a test's body runs, so a fault armed in the body cannot affect its
    // construction.
    KeychainTrustStore store{kService, service, file};
};

TEST_F(KeychainTrustStoreTest, ProbeChoosesTheFirstStoreThatTakesAnItem) {
    EXPECT_EQ(store.backend(), KeychainTrustStore::Backend::dataProtection);
    EXPECT_TRUE(service->items(std::string(kService) + ".probe").empty())
        << "the probe item is removed again";

    auto refusing = std::make_shared<FakeSecretStore>();
    // Set before fallback is built, so that store never sees this keychain accept an item.
    refusing->failStores(-25308);
    KeychainTrustStore fallback(kService, refusing, file);
    EXPECT_EQ(fallback.backend(), KeychainTrustStore::Backend::legacyFile);
    fallback.remember(peer(0xff, "Phone", 7));
    EXPECT_EQ(file->items(kService).size(), 1u);
    EXPECT_EQ(rawValue(fallback.backend()), "legacyFile");
    EXPECT_EQ(rawValue(store.backend()), "dataProtection");
}

TEST_F(KeychainTrustStoreTest, OneItemPerPhoneWithAccountLabelAndKey) {
    store.remember(peer(0xff, "Old name", 1));
    // The same identifier again replaces label and key together; a second item would leave the old
    // key in the keychain.
    store.remember(peer(0xff, "New name", 2));
    const auto items = service->items(kService);
    ASSERT_EQ(items.size(), 1u);
    const auto& [account, stored] = *items.begin();
    EXPECT_EQ(account, kAccount);
    EXPECT_EQ(stored.label, "New name");
    EXPECT_EQ(stored.secret, std::vector<uint8_t>(32, 2));
    EXPECT_EQ(store.peer({1, 0xff}), peer(0xff, "New name", 2));
}

TEST_F(KeychainTrustStoreTest, ReadsForgiveMissingLabelsAndSkipUnreadableItems) {
    service->plant(kService, kAccount, {std::nullopt, std::vector<uint8_t>(5, 9)});
    // Neither account is an identifier: the first is 17 characters long, the next has the right 32
    // but g is no hex digit.
    service->plant(kService, "not-an-identifier", {"Ghost", std::vector<uint8_t>(32, 1)});
    service->plant(kService, std::string(32, 'g'), {"Ghost", std::vector<uint8_t>(32, 1)});
    service->plant(kService, "00000000000000010000000000000002", {"No data", std::nullopt});
    service->plantWithoutAccount(kService, "No account");
    service->plant("another.service", "00000000000000010000000000000003",
                   {"Other", std::vector<uint8_t>(32, 1)});

    const auto found = store.peer({1, 0xff});
    ASSERT_TRUE(found.isFound());
    EXPECT_EQ(found->displayName, "paired device");
    EXPECT_EQ(found->keyBytes, SecretBytes(5, 9)) << "a key of any length is read unchanged";
    EXPECT_TRUE(store.peer({1, 2}).isAbsent());
    EXPECT_TRUE(store.peer({1, 3}).isAbsent());
    EXPECT_EQ(store.allPeers(), std::vector<PairedPeer>{*found});

    // Has to reach further than allPeers, which lists one phone here, yet stop at the service
    // name.
    store.forgetEverything();
    EXPECT_TRUE(service->items(kService).empty()) << "unreadable accounts are deleted too";
    EXPECT_EQ(service->items("another.service").size(), 1u);
}

TEST_F(KeychainTrustStoreTest, AccountIsReadWithTheDeviceIdentifierRule) {
    // "+" and "-0…" halves read as identifiers, and the result carries the identifier read back.
    service->plant(kService, "+000000000000001-000000000000000", {"Signs", std::vector<uint8_t>(32, 3)});
    // The signed halves read as 1 and 0, so the lookup is for {1, 0}, whose text is 32 digits
    // without signs.
    const auto all = store.allPeers();
    ASSERT_EQ(all.size(), 0u) << "the lookup by the canonical text finds no item under the signed spelling";
    service->plant(kService, "000000000000000A000000000000000B", {"Capitals", std::vector<uint8_t>(32, 3)});
    EXPECT_TRUE(store.peer({10, 11}).isAbsent()) << "lookups use the lowercase text";
}

TEST_F(KeychainTrustStoreTest, EmptyStoreAndForgettingStrangers) {
    EXPECT_TRUE(store.allPeers().empty());
    EXPECT_TRUE(store.peer({1, 0xff}).isAbsent());
    // Forgetting what was never paired is no error: an exception here would fail the test.
    store.forget({9, 9});
    store.forgetEverything();
    EXPECT_TRUE(store.allPeers().empty());
}

TEST_F(KeychainTrustStoreTest, RefusedWriteKeepsThePhonesEarlierPairing) {
    store.remember(peer(0xff, "Phone", 1));
    service->failStores(-25300);
    try {
        store.remember(peer(0xff, "Phone again", 2));
        FAIL() << "no error";
    } catch (const TrustStoreError& error) {
        EXPECT_EQ(error, TrustStoreError::writeFailed(-25300));
        EXPECT_EQ(error.description(), "writeFailed(status: -25300)");
    }
    // The refusal came before anything was replaced, so the earlier key still answers.
    EXPECT_EQ(store.peer({1, 0xff}), peer(0xff, "Phone", 1));
}

TEST_F(KeychainTrustStoreTest, WriteThatDoesNotReadBackRestoresTheEarlierItem) {
    store.remember(peer(0xff, "Phone", 1));
    // Spoils one write only, so the store that puts the earlier item back goes through.
    service->garbleNextStore();
    try {
        store.remember(peer(0xff, "Phone again", 2));
        FAIL() << "no error";
    } catch (const TrustStoreError& error) {
        EXPECT_EQ(error, TrustStoreError::writeNotReadableBack());
        EXPECT_EQ(error.description(), "writeNotReadableBack");
    }
    EXPECT_EQ(store.peer({1, 0xff}), peer(0xff, "Phone", 1));
    EXPECT_EQ(service->items(kService).size(), 1u);

    // A new phone whose write does not read back leaves nothing behind.
    service->garbleNextStore();
    EXPECT_THROW(store.remember(peer(0x10, "New", 3)), TrustStoreError);
    EXPECT_TRUE(store.peer({1, 0x10}).isAbsent());
}

// A write that does not read back is undone, and the undo is checked: where the keychain locks as the write
// lands, neither the read-back nor the undo can be made, and the error says the new key may stay, to be taken
// back later, rather than that the phone's earlier pairing is kept.
TEST_F(KeychainTrustStoreTest, AnUndoIsSeenDoneOrSaidToBePending) {
    struct Row {
        const char* label;
        bool pairedBefore;
        bool locksAsItLands;
        std::string reason;
    };
    const Row rows[] = {
        {"a paired phone, put back", true, false, "the phone's earlier pairing is kept"},
        {"a new phone, removed", false, false, "nothing of it was kept"},
        {"a paired phone, the keychain locks", true, true,
         "the new key may still be kept - it is taken back once the paired phones can be read"},
        {"a new phone, the keychain locks", false, true,
         "the new key may still be kept - it is taken back once the paired phones can be read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto items = std::make_shared<FakeSecretStore>();
        KeychainTrustStore keychain{kService, items, file};
        if (row.pairedBefore) keychain.remember(peer(0xff, "Phone", 1));
        // Both faults wait for the next store, so they are armed after the earlier pairing is
        // made. A garbled write leaves the keychain readable and the undo can be checked; a lock
        // prevents both.
        if (row.locksAsItLands)
            items->afterNextStore([&] { items->setLocked(true); });
        else
            items->garbleNextStore();
        try {
            keychain.remember(peer(0xff, "Phone again", 2));
            // Unlike FAIL, this does not return from the test, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const TrustStoreError& error) {
            EXPECT_EQ(error.kind(), TrustStoreError::Kind::writeNotReadableBack);
            EXPECT_EQ(error.undoPending(), row.locksAsItLands);
            EXPECT_EQ(error.reason(), row.reason);
        }
        // Unlocked first, since a locked keychain could not say which key it holds. The lookup
        // itself takes nothing back: in the locked rows it finds the new key.
        items->setLocked(false);
        const auto held = keychain.peer({1, 0xff});
        if (row.locksAsItLands)
            EXPECT_EQ(held, peer(0xff, "Phone again", 2)) << "what the error said may stay, stays";
        else if (row.pairedBefore)
            EXPECT_EQ(held, peer(0xff, "Phone", 1));
        else
            EXPECT_TRUE(held.isAbsent());
    }
}

// A write that does not read back puts back what was there; where that could not be read, nothing is written
// over it, since nothing could be put back.
TEST_F(KeychainTrustStoreTest, NothingIsWrittenOverAnItemThatCouldNotBeRead) {
    store.remember(peer(0xff, "Phone", 1));
    // One read fails, which is enough to stop remember before its write; the lookup at the end
    // reads normally.
    service->failReads("the keychain did not answer", 1);
    // Armed to expose a write that should not happen: it would spoil the item, and the error would
    // not be of kind unreadable.
    service->garbleNextStore();
    try {
        store.remember(peer(0xff, "Phone again", 2));
        FAIL() << "no error";
    } catch (const TrustStoreError& error) {
        EXPECT_EQ(error.kind(), TrustStoreError::Kind::unreadable);
        EXPECT_EQ(error.reason(), "the keychain did not answer");
    }
    EXPECT_EQ(store.peer({1, 0xff}), peer(0xff, "Phone", 1));
}

TEST_F(KeychainTrustStoreTest, KeysOfOtherLengthsRoundTrip) {
    for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
        // The length doubles as the low half, so each key belongs to its own phone. A key of
        // length 0 is still found, unlike an item with no data at all.
        store.remember(peer(length, "Phone", 0xA5, length));
        EXPECT_EQ(store.peer({1, length})->keyBytes.size(), length);
    }
}

TEST(InMemoryTrustStoreTest, SeedingKeepsTheLaterEntry) {
    InMemoryTrustStore store({peer(1, "First", 1), peer(2, "Other", 2), peer(1, "Second", 3)});
    EXPECT_EQ(store.peer({1, 1}), peer(1, "Second", 3));
    EXPECT_EQ(store.allPeers().size(), 2u);
}

// A store that cannot tell whether a phone is paired admits it nor turns it away as unknown, whatever the
// window: the enrolment answers nothing, and the phone tries again later.
TEST(AdmissionControlTest, AStoreThatCannotTellDecidesNothing) {
    auto keychain = std::make_shared<FakeSecretStore>();
    auto store =
        std::make_shared<KeychainTrustStore>(kService, keychain, std::make_shared<FakeSecretStore>());
    // Paired before the lock, so the phone really is known and a rejection would be wrong.
    store->remember(peer(1, "Known", 1));
    keychain->setLocked(true);
    using D = AdmissionControl::Decision;
    for (bool open : {false, true}) {
        SCOPED_TRACE(open);
        // The store's own words reach the decision unchanged. The extra parentheses keep the macro
        // from splitting its argument at the comma inside the braces.
        EXPECT_EQ((AdmissionControl{store, open}.evaluate({1, 1})),
                  D{D::Undecided{FakeSecretStore::lockedProblem}});
        EnrolmentServer server({9, 9}, {390, 844}, store, PairingPolicy(std::chrono::seconds(120), 5));
        // Without this call the server has no pairing under way, which matches the closed window
        // given to AdmissionControl.
        if (open) server.beginPairing(PairingKeys::generateSecret(), 0);
        EXPECT_EQ(server.handle(Hello{10, {1, 1}, "Known", {390, 844}, {0, 1}}, 0,
                                [] { return std::vector<uint8_t>(32, 1); }),
                  std::vector<EnrolmentServer::Step>{
                      EnrolmentServer::Step::undecided(FakeSecretStore::lockedProblem)});
    }
}

TEST(AdmissionControlTest, StoredPhonesAreAdmittedWhateverTheWindow) {
    auto store = std::make_shared<InMemoryTrustStore>(std::vector<PairedPeer>{peer(1, "Known", 1)});
    using D = AdmissionControl::Decision;
    for (bool open : {false, true})
        EXPECT_EQ((AdmissionControl{store, open}.evaluate({1, 1})), D{D::Admit{peer(1, "Known", 1)}}) << open;
    // An unknown phone is not admitted even with the window open; the window only changes which
    // rejection it gets.
    EXPECT_EQ((AdmissionControl{store, true}.evaluate({1, 2})), D{D::RejectUnpaired{}});
    EXPECT_EQ((AdmissionControl{store, false}.evaluate({1, 2})), D{D::RejectPairingClosed{}});
}

} // namespace
} // namespace velto
