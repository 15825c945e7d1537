#include "platform/linux/SystemKeychain.h"

#include "platform/linux/SecretServiceStore.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"

#include <atomic>
#include <chrono>
#include <csignal>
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
// taken for none but said to be locked away, nothing can be saved or forgotten (and that says why), and they
// come back when the keyring is unlocked.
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
    const auto reading = store->read();
    EXPECT_EQ(reading.problem, SecretServiceStore::lockedProblem);
    EXPECT_TRUE(reading.locked);
    EXPECT_TRUE(reading.peers.empty());
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(store->peer(kPaired.deviceID));
    // A pairing meanwhile is refused, and so is forgetting one; that asks nothing either.
    EXPECT_THROW(store->remember(PairedPeer{{3, 4}, "Other", std::vector<uint8_t>(32, 2)}), TrustStoreError);
    try {
        store->forget(kPaired.deviceID);
        ADD_FAILURE() << "forgotten while locked";
    } catch (const TrustStoreError& e) {
        EXPECT_EQ(e.kind(), TrustStoreError::Kind::forgetFailed);
        EXPECT_EQ(e.reason(), "the login keyring is locked");
    }
    EXPECT_EQ(prompter.prompts(), 0);

    const int before = told;
    ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
    EXPECT_TRUE(waitFor([&] { return told > before && !store->readProblem(); }));
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});
    EXPECT_EQ(prompter.prompts(), 0);
}

using Outcome = SecretStore::Opening::Outcome;

// What the user does with the keyring's dialog, and what opening the store comes to.
struct Asked {
    const char* user;
    test::KeyringPrompter::Answer answer;
    Outcome outcome;
};

// The keyring's own Unlock, as the user asks for it: its dialog comes up, and what the user answers holds.
TEST(SystemKeychainTest, OpeningALockedKeyringAsksWithItsOwnDialog) {
    VELTO_UNDER_PRIVATE_KEYRING();
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    for (const Asked row :
         {Asked{"declines", test::KeyringPrompter::Answer::cancel, Outcome::notUnlocked},
          Asked{"types the password", test::KeyringPrompter::Answer::password, Outcome::open}}) {
        SCOPED_TRACE(row.user);
        ASSERT_TRUE(test::KeyringPrompter::lock());
        test::KeyringPrompter prompter(row.answer, test::PrivateKeyring::password);
        ASSERT_TRUE(prompter.running());
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->open().outcome, row.outcome);
        EXPECT_EQ(prompter.prompts(), 1);
        const auto reading = store->read();
        EXPECT_EQ(reading.locked, row.outcome != Outcome::open);
        EXPECT_EQ(reading.peers.size(), row.outcome == Outcome::open ? 1u : 0u);
    }
}

// No login keyring yet (a desktop that never made one): making the store, and saving to it, ask nothing;
// opening it, for a pairing the user starts, has the keyring's dialog ask for a first keyring.
TEST(SystemKeychainTest, WithoutALoginKeyringOnlyOpeningAsksForOne) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    for (const Asked row :
         {Asked{"declines", test::KeyringPrompter::Answer::cancel, Outcome::notCreated},
          Asked{"chooses a password", test::KeyringPrompter::Answer::password, Outcome::open}}) {
        SCOPED_TRACE(row.user);
        test::KeyringPrompter prompter(row.answer, test::PrivateKeyring::password);
        ASSERT_TRUE(prompter.running());
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
        const auto reading = store->read();
        EXPECT_TRUE(reading.peers.empty());
        EXPECT_FALSE(reading.problem);
        EXPECT_THROW(store->remember(kPaired), TrustStoreError);
        EXPECT_EQ(prompter.prompts(), 0);

        EXPECT_EQ(store->open().outcome, row.outcome);
        EXPECT_EQ(prompter.prompts(), 1);
        if (row.outcome != Outcome::open) continue;
        store->remember(kPaired);
        EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});
        EXPECT_TRUE(store->read().pairedAt.contains(kPaired.deviceID));
    }
}

// The keyring's dialog, once up, is cut short from another thread, as a cancelled pairing (stopOpening) or a
// quit (stopAsking) does: the open returns at once as declined, nothing is made or unlocked, and the keyring
// service runs on. A dialog to make a keyring goes; one to unlock it stays with the user (GNOME Keyring
// aborts when an unlock is taken back). After stopOpening a later open asks again; after stopAsking none
// does.
void cutShortOnceTheDialogIsUp(Outcome declined, SecretServiceAccess::State keyring, bool dialogGoes) {
    struct Cut {
        const char* name;
        void (SecretServiceStore::*cut)();
        bool asksAgain;
    };
    for (const Cut row : {Cut{"stopOpening", &SecretServiceStore::stopOpening, true},
                          Cut{"stopAsking", &SecretServiceStore::stopAsking, false}}) {
        SCOPED_TRACE(row.name);
        test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
        ASSERT_TRUE(prompter.running());
        const auto store = std::make_shared<SecretServiceStore>();
        std::optional<SecretStore::Opening> opened;
        // Owner: this test; the guard below cuts it short and joins it, however the test goes.
        std::thread asking([&] { opened = store->open(); });
        const std::shared_ptr<void> joined(nullptr, [&](void*) {
            if (!asking.joinable()) return;
            store->stopAsking();
            asking.join();
        });
        ASSERT_TRUE(waitFor([&] { return prompter.open() > 0; })) << "no dialog came up";
        const pid_t service = test::KeyringPrompter::servicePid();
        ((*store).*row.cut)();
        asking.join();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->outcome, declined);
        if (dialogGoes)
            EXPECT_TRUE(waitFor([&] { return prompter.open() == 0; })) << "the dialog was left open";
        else
            EXPECT_EQ(prompter.open(), 1);
        EXPECT_EQ(test::KeyringPrompter::servicePid(), service);
        EXPECT_EQ(store->access(), keyring);

        // The user declines what is still open.
        prompter.cancelOpenDialogs();
        EXPECT_EQ(store->open().outcome, row.asksAgain ? declined : Outcome::failed);
        EXPECT_EQ(prompter.prompts(), row.asksAgain ? 2 : 1);
    }
}

TEST(SystemKeychainTest, ADialogToMakeTheKeyringCutShortMakesNone) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    cutShortOnceTheDialogIsUp(Outcome::notCreated, SecretServiceAccess::State::noKeyring, true);
}

TEST(SystemKeychainTest, ADialogToUnlockTheKeyringCutShortUnlocksNothing) {
    VELTO_UNDER_PRIVATE_KEYRING();
    ASSERT_TRUE(test::KeyringPrompter::lock());
    cutShortOnceTheDialogIsUp(Outcome::notUnlocked, SecretServiceAccess::State::locked, false);
}

// The first keyring of a fresh account, made for a pairing, is the one the desktop's login unlocks (GNOME
// Keyring's `login`, labelled as a login labels it): locked, the next login opens it, and Velto started then
// reads the phones in it.
TEST(SystemKeychainTest, AFreshAccountsKeyringIsTheOneALoginUnlocks) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    const auto store = makeSystemTrustStore("com.velto.test");
    ASSERT_EQ(store->open().outcome, Outcome::open);
    store->remember(kPaired);
    const std::string login = "/org/freedesktop/secrets/collection/login";
    EXPECT_EQ(test::KeyringPrompter::defaultKeyring(), login);
    EXPECT_EQ(test::KeyringPrompter::label(login), "Login");

    ASSERT_TRUE(test::KeyringPrompter::lock());
    ASSERT_TRUE(waitFor([&] { return store->read().locked; }));
    ASSERT_TRUE(test::KeyringPrompter::logIn(test::PrivateKeyring::password));
    const auto next = makeSystemTrustStore("com.velto.test");
    EXPECT_EQ(next->read().peers, std::vector<PairedPeer>{kPaired});
    EXPECT_EQ(test::KeyringPrompter::defaultKeyring(), login);
    EXPECT_EQ(prompter.prompts(), 1);
}

// A keyring that does not answer at first (stopped for longer than it is waited for) is asked again by
// itself, after a pause, and its phones come back soon after it answers.
TEST(SystemKeychainTest, AKeyringThatDidNotAnswerIsAskedAgainByItself) {
    VELTO_UNDER_PRIVATE_KEYRING();
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    auto secrets = std::make_shared<SecretServiceStore>();
    KeychainTrustStore store("com.velto.test", secrets, secrets);
    ASSERT_TRUE(secrets->waitForAnswer(20000));
    EXPECT_EQ(secrets->access(), SecretServiceAccess::State::notAnswering);

    ::kill(keyring, SIGCONT);
    const auto continued = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] { return secrets->access() == SecretServiceAccess::State::open; }));
    std::fprintf(stderr, "[ keyring ] open again %lld ms after it was continued\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - continued)
                     .count());
    EXPECT_EQ(store.read().peers, std::vector<PairedPeer>{kPaired});
}

} // namespace
} // namespace velto
