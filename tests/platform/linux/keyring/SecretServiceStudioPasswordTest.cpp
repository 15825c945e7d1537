#include "platform/linux/keyring/SecretServiceStudioPassword.h"

#include "platform/linux/keyring/SecretServiceStore.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Secret = Lookup<SecretBytes>;
using Outcome = StudioPasswordStore::Outcome;

TEST(SecretServiceStudioPasswordTest, WithoutASecretServiceItCannotTellAndNothingIsWrittenElsewhere) {
    test::ScopedTemporaryDirectory root;
    {
        test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
        test::ScopedEnv home("HOME", root.path().string());
        test::ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
        test::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());
        SecretServiceStudioPassword store(std::make_shared<SecretServiceStore>());
        const std::string why = "there is no session bus to reach the keyring on";
        EXPECT_EQ(store.write(std::nullopt), Outcome::failed(why));
        const Bytes secret = {'p', 'w'};
        EXPECT_EQ(store.write(secret), Outcome::failed(why));
        EXPECT_EQ(store.read(), Secret::unknown(why));
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "no fallback file";
}

TEST(SecretServiceStudioPasswordTest, KeepsOneItemWithoutAnAccountBesideThePairings) {
    VELTO_UNDER_PRIVATE_KEYRING();
    SecretServiceStore pairings;
    const Bytes key(32, 7);
    ASSERT_EQ(pairings.store("com.velto.mac", "phone", "Phone", key), 0);

    SecretServiceStudioPassword store(std::make_shared<SecretServiceStore>());
    EXPECT_EQ(store.read(), Secret::absent());
    const Bytes first = {'p', 0xc3, 0xa4, 's', 's'};
    EXPECT_EQ(store.write(first), Outcome::done());
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(first)));
    // Whatever bytes were stored come back as they are; judging them is the client's business.
    const Bytes second = {0xff, 0x00, 'x'};
    EXPECT_EQ(store.write(second), Outcome::done());
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(second)));

    const auto items = pairings.list(std::string(StudioPasswordStore::service));
    ASSERT_TRUE(items.isFound());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().account, std::nullopt);

    EXPECT_EQ(store.write(std::nullopt), Outcome::done());
    EXPECT_EQ(store.read(), Secret::absent());
    EXPECT_TRUE(pairings.list(std::string(StudioPasswordStore::service))->empty());
    const auto pairing = pairings.find("com.velto.mac", "phone");
    ASSERT_TRUE(pairing.isFound());
    EXPECT_EQ(pairing->secret, SecretBytes(key)) << "the pairings are left alone";
}

// A password in a locked keyring is withheld, not absent, and a write or removal there is not done and says
// it is locked: the item stays, and nobody is asked to unlock anything. The keyring's one Unlock (the phones'
// own, through the same conversation) is the one that counts it; unlocked, it reads as it was, and is written
// over in place.
TEST(SecretServiceStudioPasswordTest, ALockedKeyringCannotTellAndKeepsThePassword) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    const auto keyring = std::make_shared<SecretServiceStore>();
    SecretServiceStudioPassword store(keyring);
    const Bytes secret = {'o', 'l', 'd'};
    ASSERT_EQ(store.write(secret), Outcome::done());
    ASSERT_TRUE(test::KeyringPrompter::lock());

    EXPECT_EQ(store.read(), Secret::unknown("the Login keyring is locked", true));
    EXPECT_TRUE(keyring->isLocked()) << "the Unlock the panel offers opens it";
    const Outcome locked = Outcome::lockedAway("the Login keyring is locked");
    EXPECT_EQ(store.write(std::nullopt), locked);
    const Bytes next = {'n', 'e', 'w'};
    EXPECT_EQ(store.write(next), locked);
    EXPECT_EQ(prompter.prompts(), 0);

    EXPECT_EQ(store.unlock(), Outcome::done());
    EXPECT_EQ(prompter.prompts(), 1) << "the keyring's own dialog, once";
    EXPECT_FALSE(keyring->isLocked());
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(secret)));
    ASSERT_EQ(store.write(next), Outcome::done());
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(next)));
    const auto items = keyring->list(std::string(StudioPasswordStore::service));
    ASSERT_TRUE(items.isFound());
    EXPECT_EQ(items->size(), 1u) << "written over, no copy beside it";
}

// A call that waits on a keyring that does not answer (its daemon stopped) is cut short by stopAsking(),
// which the end of the process calls: it answers that Velto is quitting, and so does every later call, at
// once.
TEST(SecretServiceStudioPasswordTest, StopAskingCutsShortACallThatWaits) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    SecretServiceStudioPassword store(std::make_shared<SecretServiceStore>());
    ASSERT_EQ(store.read(), Secret::absent());
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });

    std::optional<Outcome> removed;
    // Owner: this test, which joins it below.
    std::thread caller([&] { removed = store.write(std::nullopt); });
    // Long enough for the call to reach the stopped keyring.
    std::this_thread::sleep_for(500ms);
    store.stopAsking();
    caller.join();
    const Outcome quitting = Outcome::failed("Velto is quitting");
    EXPECT_EQ(removed, quitting);
    EXPECT_TRUE(store.read().isUnknown());
    const Bytes secret = {'n', 'e', 'w'};
    EXPECT_EQ(store.write(secret), quitting);
}

} // namespace
} // namespace velto
