/*
 * Checks the studio password store with no Secret Service in reach and with a private keyring. The
 * first test points the home and XDG folders at an empty root to catch any file written instead.
 * The second keeps a pairing in the same keyring and follows the password through add, read and
 * removeAll.
 */
#include "platform/linux/SecretServiceStudioPassword.h"

#include "platform/linux/SecretServiceStore.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SecretServiceStudioPasswordTest, WithoutASecretServiceThereIsNoPasswordAndNothingIsWrittenElsewhere) {
    test::ScopedTemporaryDirectory root;
    {
        // No bus address, and a runtime folder without a bus socket, so the session bus cannot be
        // found by either route.
        test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
        test::ScopedEnv home("HOME", root.path().string());
        test::ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
        test::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());
        SecretServiceStudioPassword store;
        // Removing and adding must both return quietly here; the only sign of failure is that
        // read() finds nothing.
        store.removeAll();
        const Bytes secret = {'p', 'w'};
        store.add(secret);
        EXPECT_EQ(store.read(), std::nullopt);
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "no fallback file";
}

TEST(SecretServiceStudioPasswordTest, KeepsOneItemWithoutAnAccountBesideThePairings) {
    VELTO_UNDER_PRIVATE_KEYRING();
    SecretServiceStore pairings;
    const Bytes key(32, 7);
    ASSERT_EQ(pairings.store("com.velto.mac", "phone", "Phone", key), 0);

    SecretServiceStudioPassword store;
    EXPECT_EQ(store.read(), std::nullopt);
    // UTF-8 text with a two-byte letter. The later value is not valid UTF-8 and has a zero byte
    // inside, so it would be cut short if handled as a C string.
    const Bytes first = {'p', 0xc3, 0xa4, 's', 's'};
    store.add(first);
    EXPECT_EQ(store.read(), first);
    // Whatever bytes were stored come back as they are; judging them is the client's business.
    const Bytes second = {0xff, 0x00, 'x'};
    store.removeAll();
    store.add(second);
    EXPECT_EQ(store.read(), second);

    const auto items = pairings.list(std::string(StudioPasswordStore::service));
    ASSERT_TRUE(items.isFound());
    // Still one item after two adds, because removeAll() cleared the first before the second was
    // stored.
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().account, std::nullopt);

    store.removeAll();
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_TRUE(pairings.list(std::string(StudioPasswordStore::service))->empty());
    // Looked up after the last removeAll(), which must be limited to the password's own service.
    const auto pairing = pairings.find("com.velto.mac", "phone");
    ASSERT_TRUE(pairing.isFound());
    EXPECT_EQ(pairing->secret, key) << "the pairings are left alone";
}

} // namespace
} // namespace velto
