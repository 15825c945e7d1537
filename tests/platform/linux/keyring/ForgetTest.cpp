// A forget the user asks for while the keyring that keeps the phone is locked, through the hub's paired keys,
// against a real KeePassXC (its database locked) and a real GNOME Keyring (its login keyring locked): the
// keyring's unlock dialog comes up and is waited for as long as the user takes (well past the time one call
// on the keyring is given), and then the phone is forgotten; dismissed, the phone stays paired and that is
// said in true words.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PairedKeysOnStore.h"
#include "tests/support/PrivateKeePassXC.h"
#include "tests/support/PrivateKeyring.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
// Xlib's keysyms last: its macros break gtest's templates.
#include <X11/keysym.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::KeePassXCDesk;
using test::PrivateKeePassXC;

const PairedPeer kPhone{{3, 4}, "Phone", SecretBytes(32, 3)};

TEST(ForgetTest, AForgetWhileTheDatabaseIsLockedWaitsForItsUnlock) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const auto store = makeSystemTrustStore("com.velto.test");
    ASSERT_NO_THROW(store->remember(kPhone));
    ASSERT_TRUE(KeePassXCDesk::lock());
    test::PairedKeysOnStore keys(store);

    // Dismissed: the phone stays paired, and the words say why.
    bool dismissed = false;
    // Owner: this test, which joins it below.
    std::thread user([&] { dismissed = desk.press("Unlock Database", {{{}, XK_Escape}}); });
    auto failure = keys.forget(kPhone.deviceID);
    user.join();
    ASSERT_TRUE(dismissed) << "no unlock dialog came up";
    EXPECT_EQ(failure, "its keyring stayed locked (its dialog was dismissed)");
    EXPECT_EQ(KeePassXCDesk::locked(), true);

    // Answered late, well past the time one call on the keyring is given: forgotten.
    bool unlocked = false;
    std::thread late([&] {
        if (desk.shown("Unlock Database") == 0)
            for (int i = 0; i < 100 && desk.shown("Unlock Database") == 0; ++i)
                std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(14s);
        desk.photograph("", "/tmp/keepassxc-forget-unlock.png");
        unlocked = desk.answer("Unlock Database", PrivateKeePassXC::password);
    });
    failure = keys.forget(kPhone.deviceID);
    late.join();
    ASSERT_TRUE(unlocked) << "no unlock dialog came up";
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_TRUE(store->peer(kPhone.deviceID).isAbsent());
    const auto reading = store->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_TRUE(reading.peers.empty());
}

// The same with GNOME Keyring's login keyring locked: its unlock dialog (the prompter's) is brought up by the
// forget, dismissed the phone stays, answered it goes.
TEST(ForgetTest, AForgetWhileTheLoginKeyringIsLockedUnlocksItFirst) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::cancel);
    const auto store = makeSystemTrustStore("com.velto.test");
    ASSERT_NO_THROW(store->remember(kPhone));
    ASSERT_TRUE(test::KeyringPrompter::lock());
    test::PairedKeysOnStore keys(store);

    EXPECT_EQ(keys.forget(kPhone.deviceID), "its keyring stayed locked (its dialog was dismissed)");
    EXPECT_GE(prompter.prompts(), 1) << "no unlock dialog came up";
    EXPECT_FALSE(store->peer(kPhone.deviceID).isAbsent());

    // Answered with the keyring's password this time.
    prompter.typeIntoOpenDialogs(test::PrivateKeyring::password);
    EXPECT_EQ(keys.forget(kPhone.deviceID), std::nullopt);
    EXPECT_TRUE(store->peer(kPhone.deviceID).isAbsent());
}

} // namespace
} // namespace velto
