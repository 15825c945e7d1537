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
        SecretServiceStudioPassword store;
        const std::string why = "there is no session bus to reach the keyring on";
        EXPECT_EQ(store.removeAll(), Outcome::failed(why));
        const Bytes secret = {'p', 'w'};
        EXPECT_EQ(store.add(secret), Outcome::failed(why));
        EXPECT_EQ(store.read(), Secret::unknown(why));
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "no fallback file";
}

TEST(SecretServiceStudioPasswordTest, KeepsOneItemWithoutAnAccountBesideThePairings) {
    VELTO_UNDER_PRIVATE_KEYRING();
    SecretServiceStore pairings;
    const Bytes key(32, 7);
    ASSERT_EQ(pairings.store("com.velto.mac", "phone", "Phone", key), 0);

    SecretServiceStudioPassword store;
    EXPECT_EQ(store.read(), Secret::absent());
    const Bytes first = {'p', 0xc3, 0xa4, 's', 's'};
    EXPECT_EQ(store.add(first), Outcome::done());
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(first)));
    // Whatever bytes were stored come back as they are; judging them is the client's business.
    const Bytes second = {0xff, 0x00, 'x'};
    EXPECT_EQ(store.removeAll(), Outcome::done());
    EXPECT_EQ(store.add(second), Outcome::done());
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(second)));

    const auto items = pairings.list(std::string(StudioPasswordStore::service));
    ASSERT_TRUE(items.isFound());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().account, std::nullopt);

    EXPECT_EQ(store.removeAll(), Outcome::done());
    EXPECT_EQ(store.read(), Secret::absent());
    EXPECT_TRUE(pairings.list(std::string(StudioPasswordStore::service))->empty());
    const auto pairing = pairings.find("com.velto.mac", "phone");
    ASSERT_TRUE(pairing.isFound());
    EXPECT_EQ(pairing->secret, SecretBytes(key)) << "the pairings are left alone";
}

// A password in a locked keyring is withheld, not absent, and a removal there is not done: the item stays,
// and nobody is asked to unlock anything. Unlocked, it reads as it was.
TEST(SecretServiceStudioPasswordTest, ALockedKeyringCannotTellAndKeepsThePassword) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    SecretServiceStudioPassword store;
    const Bytes secret = {'o', 'l', 'd'};
    ASSERT_EQ(store.add(secret), Outcome::done());
    ASSERT_TRUE(test::KeyringPrompter::lock());

    EXPECT_EQ(store.read(), Secret::unknown("a keyring that may keep it is locked", true));
    EXPECT_EQ(store.removeAll(), Outcome::failed("the keyring that keeps the stored one is locked"));
    EXPECT_EQ(prompter.prompts(), 0);

    ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
    EXPECT_EQ(store.read(), Secret::found(SecretBytes(secret)));
}

// A call that waits on a keyring that does not answer (its daemon stopped) is cut short by stopAsking(),
// which the end of the process calls: it answers that Velto is quitting, and so does every later call, at
// once.
TEST(SecretServiceStudioPasswordTest, StopAskingCutsShortACallThatWaits) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    SecretServiceStudioPassword store;
    ASSERT_EQ(store.read(), Secret::absent());
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });

    std::optional<Outcome> removed;
    // Owner: this test, which joins it below.
    std::thread caller([&] { removed = store.removeAll(); });
    // Long enough for the call to reach the stopped keyring.
    std::this_thread::sleep_for(500ms);
    store.stopAsking();
    caller.join();
    const Outcome quitting = Outcome::failed("Velto is quitting");
    EXPECT_EQ(removed, quitting);
    EXPECT_EQ(store.read(), Secret::unknown("Velto is quitting"));
    const Bytes secret = {'n', 'e', 'w'};
    EXPECT_EQ(store.add(secret), quitting);
}

} // namespace
} // namespace velto
