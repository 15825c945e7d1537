// A paired phone kept in a keyring that is locked, beside another keyring that is open and holds other
// phones: the read says nothing of the locked one (it may hold nothing of Velto's), but a phone turned away
// for want of it shows that it holds one. From then on the keyring card says it is locked, with its
// Unlock..., and one Unlock lets that phone in. The application runs in this process on its GUI thread, with
// the test's private GNOME Keyring as the user's, and real velto-phones pair and dial over loopback.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarPanel.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/KeyringApp.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace velto {
namespace {

using KeyringApp = test::KeyringApp;

void pairPhone(const std::filesystem::path& home, const std::string& name) {
    KeyringApp first(home);
    ASSERT_TRUE(first.listening());
    ASSERT_TRUE(test::spinUntil([&] { return first.showsCode(); }, 30000));
    QProcess phone;
    first.pair(phone, name);
    ASSERT_TRUE(test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    ASSERT_TRUE(first.admits()) << first.logText();
}

TEST(KeyringTurnedAwayPhoneTest, APhoneTurnedAwayForALockedKeyringBringsItsCardAndUnlock) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    // "first" kept in the login keyring; "second" in another keyring, made the default one before it paired.
    ASSERT_NO_FATAL_FAILURE(pairPhone(home.path(), "first"));
    const std::string work = test::KeyringPrompter::makeKeyring("Work");
    ASSERT_FALSE(work.empty());
    ASSERT_TRUE(test::KeyringPrompter::makeDefault(work));
    ASSERT_NO_FATAL_FAILURE(pairPhone(home.path(), "second"));
    ASSERT_TRUE(test::KeyringPrompter::lock());
    const int prompts = prompter.prompts();

    KeyringApp desk(home.path(), {}, false, {"velto-mac", "--open-settings", "connection"});
    ASSERT_TRUE(desk.listening());
    EXPECT_TRUE(desk.logged("starting with 1 paired device(s)")) << desk.logText();
    const auto second = desk.dial("second");
    EXPECT_NE(second.find("connected to"), std::string::npos) << second;

    const auto first = desk.dial("first");
    EXPECT_EQ(first.find("unknownPeer"), std::string::npos) << first;
    EXPECT_EQ(first.find("connected to"), std::string::npos) << first;
    EXPECT_TRUE(test::spinUntil([&] { return desk.logged("turned away a link - "); }, 10000))
        << desk.logText();
    // The card, with its Unlock..., naming the keyring.
    ASSERT_TRUE(test::spinUntil([&] { return desk.hub().keys().locked(); }, 30000)) << desk.logText();
    const auto card = MenuBarPanel::keyringCard(HubBridge::read(desk.hub()));
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->offersUnlock);
    EXPECT_NE(card->detail.find("Login keyring is locked"), std::string::npos) << card->detail;
    desk.pictures("keyring-turned-away-phone");
    EXPECT_EQ(prompter.prompts(), prompts) << "a look asks nobody";

    // The card's Unlock..., as the user presses it: one dialog, and the phone gets in.
    desk.hub().keys().open();
    EXPECT_TRUE(test::spinUntil([&] { return prompter.prompts() == prompts + 1; }, 30000));
    ASSERT_TRUE(test::spinUntil([&] { return desk.hub().pairedDevices().size() == 2; }, 30000))
        << desk.logText();
    EXPECT_FALSE(MenuBarPanel::keyringCard(HubBridge::read(desk.hub())));
    // The listener takes up the phone's key once the read is in: the phone tries again, as phones do.
    std::string again;
    for (int attempt = 0; attempt < 5 && again.find("connected to") == std::string::npos; ++attempt) {
        test::spin(1000);
        again = desk.dial("first");
    }
    EXPECT_NE(again.find("connected to"), std::string::npos) << again << desk.logText();
}

} // namespace
} // namespace velto
