// The kwalletd harness leaves the wallets as a Plasma login does, since the keyring's tests rely on it: the
// login's wallet open to kwalletd while its Secret Service collection still says locked, the other wallets
// closed, and a locked one opened by the password typed into kwalletd's own dialog.

#include "tests/support/PrivateKWallet.h"

#include "tests/support/TestBusCalls.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::KWalletDesk;
using test::PrivateKWallet;

// Unlocks the collection through the Secret Service as a client does: Unlock, then its prompt.
void unlockThroughService(const std::string& collection) {
    const char* paths[] = {collection.c_str(), nullptr};
    GVariant* reply = test::callOnBus(test::privateBusAddress(), "org.freedesktop.secrets",
                                      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
                                      g_variant_new("(@ao)", g_variant_new_objv(paths, -1)), "(aoo)");
    ASSERT_NE(reply, nullptr);
    const char* prompt = nullptr;
    g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
    if (std::string_view(prompt) != "/")
        if (GVariant* shown =
                test::callOnBus(test::privateBusAddress(), "org.freedesktop.secrets", prompt,
                                "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""), nullptr))
            g_variant_unref(shown);
    g_variant_unref(reply);
}

TEST(PrivateKWalletTest, APasswordLoginOpensTheLoginWalletToKWalletOnlyAndTheDialogOpensTheOthers) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet, "Work"}, true);
    EXPECT_TRUE(KWalletDesk::walletOpen(PrivateKWallet::loginWallet));
    EXPECT_EQ(KWalletDesk::locked(PrivateKWallet::loginWallet), true);
    EXPECT_FALSE(KWalletDesk::walletOpen("Work"));
    EXPECT_EQ(KWalletDesk::locked("Work"), true);

    KWalletDesk desk;
    ASSERT_TRUE(desk.isOpen());
    unlockThroughService(KWalletDesk::collection("Work"));
    ASSERT_TRUE(desk.typePassword());
    for (int i = 0; i < 100 && KWalletDesk::locked("Work") != false; ++i)
        g_usleep(100000);
    EXPECT_EQ(KWalletDesk::locked("Work"), false);
    EXPECT_TRUE(KWalletDesk::close("Work"));
    EXPECT_FALSE(KWalletDesk::walletOpen("Work"));
}

TEST(PrivateKWalletTest, AnAutomaticLoginLeavesEveryWalletClosed) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet}, false);
    EXPECT_FALSE(KWalletDesk::walletOpen(PrivateKWallet::loginWallet));
    EXPECT_EQ(KWalletDesk::locked(PrivateKWallet::loginWallet), true);
    EXPECT_TRUE(KWalletDesk::open(PrivateKWallet::loginWallet));
}

} // namespace
} // namespace velto
