/*
 * Puts three kinds of trust store through the same expectations, then checks what only the Secret
 * Service backend can show. SetUp builds two handles on the same peers: tests act through `store`,
 * and use `elsewhere` to make changes the way another process would. For the Secret Service kind
 * the test is run again in a child process under a private keyring, so in the parent `store` stays
 * null and each contract test returns early through delegated(). The separate tests at the end
 * look at stored items directly and at searches that get no answer.
 */
#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "security/InMemoryTrustStore.h"
#include "security/KeychainTrustStore.h"
#include "security/SessionAuthorization.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

enum class StoreKind { inMemory, file, secretService };

// gtest accepts only letters, digits and underscores in these suffixes, without duplicates, so a
// new StoreKind needs a case of its own here.
std::string kindName(const testing::TestParamInfo<StoreKind>& info) {
    switch (info.param) {
    case StoreKind::inMemory:
        return "inMemory";
    case StoreKind::file:
        return "file";
    case StoreKind::secretService:
        return "secretService";
    }
    return "unknown";
}

// The high half of the ID is fixed, so `low` alone tells peers apart. The key is one byte
// repeated, which lets a test rebuild an equal peer to compare with: peer(1, "One", 1) holds 32
// bytes of 0x01.
PairedPeer peer(uint64_t low, std::string name, uint8_t fill, std::size_t keyLength = 32) {
    return PairedPeer{{0xC0FFEE, low}, std::move(name), SecretBytes(keyLength, fill)};
}

// The observable contract of every trust store, run over the in-memory store and the keychain store on
// both of its Linux backends.
class TrustStoreContractTest : public testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        switch (GetParam()) {
        case StoreKind::inMemory:
            store = std::make_shared<InMemoryTrustStore>();
            elsewhere = store; // nothing outside this process reaches it
            break;
        case StoreKind::file: {
            // mkdtemp writes the chosen name over the X's, so this must be a writable array and
            // `folder` is set afterwards.
            char pattern[] = "/tmp/velto-trust-XXXXXX";
            ASSERT_TRUE(::mkdtemp(pattern));
            folder = pattern;
            auto refusing = std::make_shared<test::FakeSecretStore>();
            // A first store that refuses writes makes KeychainTrustStore settle on the file store.
            // The backend check below stops the test otherwise, as it would cover the wrong
            // backend.
            refusing->failStores(-1);
            auto onFile = [&] {
                return std::make_shared<KeychainTrustStore>(
                    "com.velto.test", refusing, std::make_shared<FileSecretStore>(folder / "keychain"));
            };
            auto keychain = onFile();
            ASSERT_EQ(keychain->backend(), KeychainTrustStore::Backend::legacyFile);
            store = keychain;
            elsewhere = onFile();
            break;
        }
        case StoreKind::secretService: {
            std::string output;
            // GTEST_SKIP and FAIL both return from SetUp, so no case falls into the next. Only
            // `inside`, seen in the child process, goes on to build stores.
            switch (test::PrivateKeyring::runCurrentTest(output)) {
            case test::PrivateKeyring::Outcome::unavailable:
                GTEST_SKIP() << output;
            case test::PrivateKeyring::Outcome::failed:
                FAIL() << output;
            case test::PrivateKeyring::Outcome::passed:
                return; // the child ran the test
            case test::PrivateKeyring::Outcome::inside:
                break;
            }
            auto onKeyring = [] {
                // Until the keyring has said that it is open, nothing is read from it.
                auto secrets = std::make_shared<SecretServiceStore>();
                EXPECT_TRUE(secrets->waitForAnswer(20000));
                return std::make_shared<KeychainTrustStore>("com.velto.test", secrets,
                                                            std::make_shared<test::FakeSecretStore>());
            };
            auto keychain = onKeyring();
            ASSERT_EQ(keychain->backend(), KeychainTrustStore::Backend::dataProtection)
                << "the private keyring refused the probe";
            store = keychain;
            elsewhere = onKeyring();
            break;
        }
        }
    }
    void TearDown() override {
        // gtest calls TearDown even when an assertion in SetUp failed, so the folder is removed
        // then too.
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    // The test already ran in a child process under a private keyring.
    bool delegated() const { return !store; }

    std::shared_ptr<TrustStore> store;
    // The same phones as another process sees them.
    std::shared_ptr<TrustStore> elsewhere;
    std::filesystem::path folder;
};

TEST_P(TrustStoreContractTest, RememberLookUpAndReplace) {
    if (delegated()) return;
    EXPECT_TRUE(store->allPeers().empty());
    EXPECT_TRUE(store->peer({0xC0FFEE, 1}).isAbsent());

    store->remember(peer(1, "First phone", 0x11));
    store->remember(peer(2, "Second phone", 0x22));
    EXPECT_EQ(store->peer({0xC0FFEE, 1}), peer(1, "First phone", 0x11));
    EXPECT_EQ(store->allPeers().size(), 2u);

    store->remember(peer(1, "Renamed", 0x33));
    EXPECT_EQ(store->peer({0xC0FFEE, 1}), peer(1, "Renamed", 0x33));
    EXPECT_EQ(store->allPeers().size(), 2u) << "a phone saved again keeps one item";
}

TEST_P(TrustStoreContractTest, ForgetOneAndEverything) {
    if (delegated()) return;
    store->forget({0xC0FFEE, 9}); // not stored: nothing happens
    store->remember(peer(1, "One", 1));
    store->remember(peer(2, "Two", 2));
    store->forget({0xC0FFEE, 1});
    EXPECT_TRUE(store->peer({0xC0FFEE, 1}).isAbsent());
    EXPECT_EQ(store->allPeers(), std::vector<PairedPeer>{peer(2, "Two", 2)});
    store->forgetEverything();
    EXPECT_TRUE(store->allPeers().empty());
}

TEST_P(TrustStoreContractTest, KeysAndNamesAreKeptAsGiven) {
    if (delegated()) return;
    // Lengths on both sides of the usual 32 catch a store that pads or trims keys. The length
    // doubles as the device ID, so all four peers are stored together before the first is read
    // back.
    for (std::size_t length : {1u, 31u, 33u, 64u})
        store->remember(peer(length, "Len", 0x80, length));
    for (std::size_t length : {1u, 31u, 33u, 64u})
        EXPECT_EQ(store->peer({0xC0FFEE, length}), peer(length, "Len", 0x80, length)) << length;
    // Zero bytes and line ends in the key, and quotes and multi-byte characters in the name, would
    // be damaged by storage that treats them as C strings or plain lines.
    PairedPeer binary{{0xC0FFEE, 100}, "Émile’s \"phone\" 📱", SecretBytes{0x00, 0xFF, 0x00, 0x0A, 0x0D}};
    store->remember(binary);
    EXPECT_EQ(store->peer(binary.deviceID), binary);
}

TEST_P(TrustStoreContractTest, ThreadedWritersAndReadersShareOneStore) {
    if (delegated()) return;
    constexpr int kPerThread = 6;
    // Each thread writes its own range, 100 to 105 and 200 to 205, then forgets its first peer.
    // That leaves five each, ten in all, whatever the interleaving. The reads drop their results:
    // they are there to overlap with the other thread's writes.
    auto writer = [this](uint64_t base) {
        for (int i = 0; i < kPerThread; ++i) {
            store->remember(peer(base + uint64_t(i), "Phone", uint8_t(i)));
            store->peer({0xC0FFEE, base});
            store->allPeers();
        }
        store->forget({0xC0FFEE, base});
    };
    std::thread a(writer, 100), b(writer, 200);
    a.join();
    b.join();
    EXPECT_EQ(store->allPeers().size(), std::size_t(2 * (kPerThread - 1)));
    EXPECT_EQ(store->peer({0xC0FFEE, 205}), peer(205, "Phone", 5));
}

// The live session's trust re-check may skip reading a store that says nothing changed; a change made by
// another process must still end the trust at the next check.
TEST_P(TrustStoreContractTest, SessionAuthorizationSeesChangesFromElsewhere) {
    if (delegated()) return;
    const SessionAuthorization authorization(store, {0xC0FFEE, 1});
    EXPECT_FALSE(authorization.isStillAuthorized());
    store->remember(peer(1, "Phone", 1));
    EXPECT_TRUE(authorization.isStillAuthorized());
    // Asked again with no change in between, which is where a skipped read has to give the same
    // answer.
    EXPECT_TRUE(authorization.isStillAuthorized());
    // A change to another phone must not end this one's trust.
    elsewhere->remember(peer(2, "Other phone", 2));
    EXPECT_TRUE(authorization.isStillAuthorized());
    elsewhere->forget({0xC0FFEE, 1});
    EXPECT_FALSE(authorization.isStillAuthorized());
    // Lost trust is not final: the same authorization object accepts the phone once it is stored
    // again.
    elsewhere->remember(peer(1, "Phone", 1));
    EXPECT_TRUE(authorization.isStillAuthorized());
    store->forgetEverything();
    EXPECT_FALSE(authorization.isStillAuthorized());
}

INSTANTIATE_TEST_SUITE_P(Stores, TrustStoreContractTest,
                         testing::Values(StoreKind::inMemory, StoreKind::file, StoreKind::secretService),
                         kindName);

// What only the Secret Service backend shows: the item's attributes and label as another client sees them.
TEST(SecretServiceStoreTest, ItemsCarryServiceAccountAndLabel) {
    VELTO_UNDER_PRIVATE_KEYRING();
    auto secrets = std::make_shared<SecretServiceStore>();
    KeychainTrustStore store("com.velto.layout", secrets, std::make_shared<test::FakeSecretStore>());
    ASSERT_EQ(store.backend(), KeychainTrustStore::Backend::dataProtection);
    EXPECT_TRUE(secrets->list("com.velto.layout.probe")->empty());

    store.remember(PairedPeer{{1, 255}, "Kitchen phone", SecretBytes(32, 0x5A)});
    // The account is the device ID as two zero-padded, lowercase hex halves of 16 digits: 1 gives
    // 0000000000000001 and 255 gives 00000000000000ff.
    const auto item = secrets->find("com.velto.layout", "000000000000000100000000000000ff");
    ASSERT_TRUE(item.isFound());
    EXPECT_EQ(item->label, "Kitchen phone");
    EXPECT_EQ(item->secret, SecretBytes(32, 0x5A));
    EXPECT_TRUE(secrets->list("com.velto.other")->empty()) << "services do not see each other's items";

    // Written over in place: still one item.
    store.remember(PairedPeer{{1, 255}, "Hall phone", SecretBytes(32, 0x6B)});
    const auto listed = secrets->list("com.velto.layout");
    ASSERT_TRUE(listed.isFound());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().label, "Hall phone");
    EXPECT_FALSE(listed->front().secret) << "listing reads no secrets";
}

// A search that got no answer is no "no such item": not without a session bus, nor one cut short while the
// keyring does not answer (stopped here). Only a search that answered may say an item is absent.
TEST(SecretServiceStoreTest, ASearchWithoutAnAnswerCannotTell) {
    test::ScopedTemporaryDirectory root;
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Clearing the address is not enough, since D-Bus clients can also find the session bus as a
    // socket in the runtime directory. An empty directory closes that way too.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
    SecretServiceStore secrets;
    EXPECT_TRUE(secrets.find("com.velto.test", "phone").isUnknown());
    EXPECT_TRUE(secrets.list("com.velto.test").isUnknown());
    EXPECT_TRUE(secrets.readAll("com.velto.test").isUnknown());
}

TEST(SecretServiceStoreTest, ASearchCutShortCannotTell) {
    VELTO_UNDER_PRIVATE_KEYRING();
    auto secrets = std::make_shared<SecretServiceStore>();
    ASSERT_TRUE(secrets->waitForAnswer(20000));
    ASSERT_EQ(secrets->store("com.velto.test", "phone", "Phone", std::vector<uint8_t>(32, 1)), 0);
    EXPECT_TRUE(secrets->find("com.velto.test", "other").isAbsent());
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    // A stopped process keeps its bus connection open but replies to nothing, so a search waits
    // instead of failing at once. The guard below holds a null pointer, yet shared_ptr still runs
    // its deleter, so the keyring is resumed on a failed assertion as well.
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    // Owner: this test, which joins it below.
    std::thread quit([secrets] {
        // The delay gives find() below time to be waiting for its reply. The call has to come from
        // this thread because the test's own is blocked there.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        secrets->stopAsking();
    });
    const auto found = secrets->find("com.velto.test", "phone");
    quit.join();
    EXPECT_TRUE(found.isUnknown()) << testing::PrintToString(found);
    // The same search said absent while the keyring answered; now it may only say unknown.
    EXPECT_TRUE(secrets->find("com.velto.test", "other").isUnknown());
}

} // namespace
} // namespace velto
