// Velto with KWallet as a Plasma login leaves it: kwalletd started by the login's PAM hand-off, which opens
// kdewallet to kwalletd while its Secret Service collection still says locked, or after an automatic login,
// with every wallet closed. The application runs in this process on its GUI thread with the test's private
// kwalletd as the user's keyring, and a real velto-phone pairs and dials over loopback.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMacKit/hub/NetworkPresence.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/KeyringApp.h"
#include "tests/support/PrivateKWallet.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <cstdlib>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::KWalletDesk;
using test::PrivateKWallet;

// Started for the settings' Connection tab too, which the pictures show beside the panel.
const std::vector<std::string> kWithConnectionTab{"velto-mac", "--open-settings", "connection"};

// The next login, with kwalletd on the application's display, as on a desktop: its dialogs belong to Velto's
// windows.
bool loginOnTheAppsDisplay() {
    ::setenv("VELTO_KWALLET_DISPLAY", test::appDisplay().c_str(), 1);
    return KWalletDesk::login();
}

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
    ASSERT_TRUE(loginOnTheAppsDisplay());
    ASSERT_EQ(KWalletDesk::locked(PrivateKWallet::loginWallet), true);

    test::KeyringApp desk(home.path(), {}, false, kWithConnectionTab);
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

// An automatic login leaves the wallet closed. On a first start nothing is paired, so nothing waits for it:
// Velto says so, and Pair... has kwalletd ask for the wallet's password before the code shows.
TEST(KWalletLoginTest, AFirstStartWithTheWalletClosedSaysNothingIsPairedAndPairOpensIt) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet}, false);
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(loginOnTheAppsDisplay());
    test::ScopedTemporaryDirectory home;
    test::KeyringApp desk(home.path(), {}, false, kWithConnectionTab);
    ASSERT_TRUE(desk.listening());
    ASSERT_TRUE(test::spinUntil([&] { return desk.logged("listening on "); }, 30000));
    const auto log = desk.logText();
    EXPECT_NE(log.find("not accepting - pair a device to enable"), std::string::npos) << log;
    EXPECT_EQ(log.find("not accepting until"), std::string::npos) << log;
    EXPECT_EQ(log.find("the paired phones in it cannot be read"), std::string::npos) << log;
    EXPECT_TRUE(desk.panel().keyringTitle().isEmpty()) << desk.panel().keyringTitle().toStdString();
    desk.pictures("kwallet-first-start-closed");

    desk.hub().beginPairing();
    KWalletDesk wallets;
    // The application runs on this thread: it is served while the dialog is waited for.
    ASSERT_TRUE(test::spinUntil([&] { return wallets.shown(KWalletDesk::dialogTitle) > 0; }, 30000))
        << desk.logText();
    ASSERT_TRUE(wallets.typePassword());
    EXPECT_TRUE(test::spinUntil([&] { return desk.showsCode(); }, 30000)) << desk.logText();
}

// A state folder given on the command line keeps the keys apart from the keyring: that is what is said, not
// that no keyring service runs while one does.
TEST(KWalletLoginTest, AStateFolderGivenIsNotToldAsNoKeyringService) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet}, true);
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    test::KeyringApp desk(home.path(), {}, false, kWithConnectionTab, home.path() / "own-state");
    ASSERT_TRUE(desk.listening());
    const auto log = desk.logText();
    EXPECT_EQ(log.find("no keyring service runs"), std::string::npos) << log;
    EXPECT_NE(log.find("the state folder given keeps them apart from the keyring"), std::string::npos) << log;
    EXPECT_TRUE(desk.panel().healthWarnings().contains(
        QString::fromUtf8(NetworkPresence::apartKeysLine.data(), NetworkPresence::apartKeysLine.size())))
        << desk.panel().healthWarnings().join("\n").toStdString();
    desk.pictures("kwallet-state-dir");
}

// kwalletd without its crypto plugin keeps nothing of Velto's: Pair... in the program shows no code and says
// what to install. Installed and kwalletd restarted, Pair... asks for the wallet's password and the pairing
// is kept.
TEST(KWalletLoginTest, WithoutTheCryptoPluginPairSaysWhatToInstallAndWorksOnceItIs) {
    VELTO_BESIDE_KWALLET(.wallets = {PrivateKWallet::loginWallet}, .cryptoPlugin = false);
    VELTO_REQUIRE_DISPLAY();
    // kwalletd's dialogs, once it is restarted, on the application's display.
    ::setenv("VELTO_KWALLET_DISPLAY", test::appDisplay().c_str(), 1);
    test::ScopedTemporaryDirectory home;
    test::KeyringApp desk(home.path(), {}, false, kWithConnectionTab);
    ASSERT_TRUE(desk.listening());
    desk.hub().beginPairing();
    const auto detail = [&] { return desk.panel().pairingNoticeDetail().toStdString(); };
    EXPECT_TRUE(test::spinUntil(
        [&] { return detail().find("install libqca-qt5-2-plugins") != std::string::npos; }, 30000))
        << detail() << "\n"
        << desk.logText();
    EXPECT_FALSE(desk.showsCode()) << "a code shown whose pairing cannot be kept";
    KWalletDesk wallets;
    EXPECT_EQ(wallets.shown(KWalletDesk::dialogTitle), 0);
    desk.pictures("kwallet-no-crypto-plugin");

    ASSERT_TRUE(KWalletDesk::restart(true));
    desk.hub().beginPairing();
    ASSERT_TRUE(test::spinUntil([&] { return wallets.shown(KWalletDesk::dialogTitle) > 0; }, 30000))
        << desk.logText();
    ASSERT_TRUE(wallets.typePassword());
    ASSERT_TRUE(test::spinUntil([&] { return desk.showsCode(); }, 30000)) << desk.logText();
    QProcess phone;
    desk.pair(phone);
    const auto [code, said] = test::KeyringApp::ended(phone);
    ASSERT_EQ(code, 0) << said << desk.logText();
    EXPECT_EQ(KWalletDesk::itemLabels(PrivateKWallet::loginWallet).size(), 1u);
    desk.pictures("kwallet-crypto-plugin-installed");
}

// Presses Pair... with two wallets, the default one (Work) not the one a login opens, types the password
// into each dialog of kwalletd's that comes, and pairs a velto-phone: it is kept in `keptIn`, after
// `dialogs` dialogs, and the log says where.
void pairsIntoOneWallet(const std::string& keptIn, int dialogs) {
    ASSERT_TRUE(loginOnTheAppsDisplay());
    test::ScopedTemporaryDirectory home;
    test::KeyringApp desk(home.path(), {}, false, kWithConnectionTab);
    ASSERT_TRUE(desk.listening());
    desk.hub().beginPairing();
    KWalletDesk wallets;
    int typed = 0;
    for (int turn = 0; turn < 3 && !desk.showsCode(); ++turn) {
        test::spinUntil([&] { return desk.showsCode() || wallets.shown(KWalletDesk::dialogTitle) > 0; },
                        30000);
        if (desk.showsCode()) break;
        ASSERT_TRUE(wallets.typePassword(1000));
        ++typed;
        test::spinUntil([&] { return wallets.shown(KWalletDesk::dialogTitle) == 0; }, 10000);
    }
    ASSERT_TRUE(desk.showsCode()) << desk.logText();
    EXPECT_EQ(typed, dialogs);
    QProcess phone;
    desk.pair(phone);
    const auto [code, said] = test::KeyringApp::ended(phone);
    ASSERT_EQ(code, 0) << said << desk.logText();
    EXPECT_TRUE(desk.logged("paired with velto-phone - kept in the " + keptIn + " keyring"))
        << desk.logText();
    EXPECT_EQ(KWalletDesk::itemLabels(keptIn).size(), 1u);
    desk.pictures("kwallet-two-wallets-" + keptIn);
}

TEST(KWalletLoginTest, APairingGoesToTheWalletTheLoginOpenedBeforeALockedDefaultOne) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet, "Work"}, true, "Work");
    VELTO_REQUIRE_DISPLAY();
    pairsIntoOneWallet(PrivateKWallet::loginWallet, 0);
}

TEST(KWalletLoginTest, WithBothWalletsLockedAPairingAsksForTheDefaultOneAlone) {
    VELTO_BESIDE_KWALLET({PrivateKWallet::loginWallet, "Work"}, false, "Work");
    VELTO_REQUIRE_DISPLAY();
    pairsIntoOneWallet("Work", 1);
}

} // namespace
} // namespace velto
