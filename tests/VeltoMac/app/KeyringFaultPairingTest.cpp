// Pairing again after the keyring failed a pairing's save, with the keyring as users have it: the test's
// private GNOME Keyring as the user's, its daemon stopped while a phone pairs (so that the save's read runs
// into its timeout) and let go on afterwards. The application runs in this process on its GUI thread, and a
// real velto-phone pairs over loopback. Once the keyring answers again the way back is open without a
// restart: the panel no longer says the pairing was not saved, and Pair... gives a code, on the panel and in
// the code file, that pairs the phone. A quit while the save waits is said in the hub log.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/VeltoMac/app/KeyringApp.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <QQuickView>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::KeyringApp;

// The keyring daemon stopped while a phone pairs, for longer than the save's read waits: the pairing is not
// saved, and the panel says so, whether the phone left before that (it gives up after 8 s) or was still
// there (stopped too). Let go on, the keyring answers again: those words go without a Pair..., and the next
// Pair... shows a code on the panel and in the code file, with which the phone pairs.
TEST(KeyringFaultPairingTest, AfterASaveTheKeyringLetTimeOutPairGivesACodeOnceItAnswers) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    for (const bool phoneStays : {false, true}) {
        SCOPED_TRACE(phoneStays ? "the phone still there" : "the phone gone before the timeout");
        test::KeyringPrompter prompter;
        ASSERT_TRUE(prompter.running());
        QProcess phone;
        // The keyring stopped once the phone's hello has been answered, before its pairing response comes in;
        // the phone, when it stays, once its response is in. Only the first pairing.
        bool pairedOnce = false;
        pid_t stoppedPhone = 0;
        // The Connection tab open, to be looked at once the phone is paired.
        test::ScopedTemporaryDirectory home;
        KeyringApp desk(home.path(),
                        [&](std::string_view line) {
                            if (pairedOnce) return;
                            if (line.starts_with("handshake: replying pairingChallenge"))
                                ::kill(keyring, SIGSTOP);
                            if (line.starts_with("handshake: received pairingResponse")) {
                                pairedOnce = true;
                                if (phoneStays) ::kill(stoppedPhone = pid_t(phone.processId()), SIGSTOP);
                            }
                        },
                        true, {"velto-mac", "--open-settings", "connection"});
        // Going on whatever becomes of the test.
        const std::shared_ptr<void> goOn(nullptr, [&](void*) {
            ::kill(keyring, SIGCONT);
            if (stoppedPhone) ::kill(stoppedPhone, SIGCONT);
        });
        ASSERT_TRUE(desk.listening());
        ASSERT_TRUE(test::spinUntil([&] { return !desk.codeInFile().empty(); }, 30000));

        desk.pair(phone);
        ASSERT_TRUE(test::spinUntil([&] { return desk.logged("PAIRING NOT SAVED: "); }, 60000))
            << desk.logText();
        if (stoppedPhone) ::kill(std::exchange(stoppedPhone, 0), SIGCONT);
        const auto [failed, said] = KeyringApp::ended(phone);
        EXPECT_NE(failed, 0) << said;
        EXPECT_NE(desk.panel().statusText().toStdString().find("not saved"), std::string::npos)
            << desk.panel().statusText().toStdString();
        EXPECT_TRUE(desk.codeInFile().empty()) << "the spent code is still offered";
        desk.picture(phoneStays ? "keyring-fault-not-saved-phone-stays" : "keyring-fault-not-saved");

        ::kill(keyring, SIGCONT);
        EXPECT_TRUE(test::spinUntil(
            [&] { return desk.panel().statusText().toStdString().find("not saved") == std::string::npos; },
            60000))
            << desk.panel().statusText().toStdString() << "\n"
            << desk.logText();
        desk.picture("keyring-fault-answers-again");

        desk.hub().beginPairing();
        ASSERT_TRUE(test::spinUntil([&] { return !desk.codeInFile().empty(); }, 30000)) << desk.logText();
        EXPECT_TRUE(desk.panel().isPairing());
        EXPECT_EQ(desk.codeInFile(), desk.panel().pairingCode().toStdString() + "\n");
        desk.picture("keyring-fault-pair-again");

        QProcess again;
        desk.pair(again);
        const auto [exit, output] = KeyringApp::ended(again);
        EXPECT_EQ(exit, 0) << output << "\n" << desk.logText();
        EXPECT_TRUE(test::spinUntil([&] { return desk.hub().pairedDevices().size() == 1; }, 30000));
        if (QQuickView* settings = desk.settings()) {
            test::spin(300);
            test::saveScreenshot(settings->grabWindow(), "keyring-fault-connection-tab");
        }
        EXPECT_EQ(prompter.prompts(), 0);
        makeSystemTrustStore(std::string(KeychainTrustStore::defaultService))->forgetEverything();
    }
}

// A quit while a pairing's save waits on the keyring (its daemon stopped) cuts the pairing short: the phone
// is told its link closed, and the hub log says why at the quit, whatever becomes of the save.
TEST(KeyringFaultPairingTest, AQuitThatCutsAPairingsSaveSaysSo) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    bool saving = false;
    test::ScopedTemporaryDirectory home;
    KeyringApp desk(home.path(), [&](std::string_view line) {
        if (line.starts_with("handshake: replying pairingChallenge")) ::kill(keyring, SIGSTOP);
        // The save follows this line in the same turn.
        if (line.starts_with("handshake: received pairingResponse")) saving = true;
    });
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    ASSERT_TRUE(desk.listening());
    ASSERT_TRUE(test::spinUntil([&] { return !desk.codeInFile().empty(); }, 30000));
    QProcess phone;
    desk.pair(phone);
    ASSERT_TRUE(test::spinUntil([&] { return saving; }, 30000)) << desk.logText();

    const auto quitting = std::chrono::steady_clock::now();
    desk.quit();
    std::fprintf(stderr, "[ quit ] during the save: %lld ms\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - quitting)
                     .count());
    const auto [failed, said] = KeyringApp::ended(phone);
    EXPECT_NE(failed, 0) << said;
    EXPECT_TRUE(desk.logged("pairing with velto-phone did not complete - Velto is quitting while it is being "
                            "saved"))
        << desk.logText() << "\nthe phone: " << said;
    // Said once, as Velto's quit: not as a fault of the keyring's too.
    EXPECT_FALSE(desk.logged("PAIRING NOT SAVED")) << desk.logText();
}

} // namespace
} // namespace velto
