// Velto with KWallet as a Plasma login leaves it: kwalletd started by the login's PAM hand-off, which opens
// kdewallet to kwalletd while its Secret Service collection still says locked, or after an automatic login,
// with every wallet closed. The application runs in this process on its GUI thread with the test's private
// kwalletd as the user's keyring, and a real velto-phone pairs and dials over loopback.

#include "VeltoMac/app/HubBridge.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/KeyringApp.h"
#include "tests/support/PrivateKWallet.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::KWalletDesk;
using test::PrivateKWallet;

// Pairs a velto-phone with a first run of the application, whose settings and the phone's key stay in
// `home`.
void pairOnce(const std::filesystem::path& home) {
    test::KeyringApp first(home);
    ASSERT_TRUE(first.listening());
    ASSERT_TRUE(test::spinUntil([&] { return first.showsCode(); }, 30000)) << first.logText();
    QProcess phone;
    first.pair(phone);
    const auto [code, said] = test::KeyringApp::ended(phone);
    ASSERT_EQ(code, 0) << said;
    ASSERT_TRUE(first.admits()) << first.logText();
}

// The wallet the login opened is open: Velto takes it so, with no dialog and no word of a lock, and the
// phones paired before connect at once.
TEST(KWalletLoginTest, AWalletTheLoginOpenedServesThePairedPhonesWithoutAsking) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet}, true);
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    pairOnce(home.path());
    // The next login: kdewallet open to kwalletd again, its collection locked.
    ASSERT_TRUE(KWalletDesk::login());
    ASSERT_EQ(KWalletDesk::locked(PrivateKWallet::loginWallet), true);

    test::KeyringApp desk(home.path(), {}, false);
    ASSERT_TRUE(desk.listening());
    EXPECT_TRUE(test::spinUntil([&] { return desk.hub().pairedDevices().size() == 1; }, 30000))
        << desk.logText();
    const auto dialled = desk.dial();
    EXPECT_NE(dialled.find("connected to"), std::string::npos) << dialled << desk.logText();
    EXPECT_FALSE(desk.hub().keys().locked());
    EXPECT_TRUE(desk.panel().keyringTitle().isEmpty()) << desk.panel().keyringTitle().toStdString();
    KWalletDesk wallets;
    EXPECT_EQ(wallets.shown(KWalletDesk::dialogTitle), 0);
    desk.pictures("kwallet-login-open");
}

} // namespace
} // namespace velto
