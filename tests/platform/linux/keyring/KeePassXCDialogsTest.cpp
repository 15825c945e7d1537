// KeePassXC's own dialogs as Velto's calls bring them up, answered as users answer them: "Deny All & Future"
// and "Allow Selected" without Remember in its Access Request, its Unlock Database and Access Request for one
// Unlock after a start with the database locked, and its new-database wizard for a Pair... with no database
// open, cancelled in Velto and then closed by the user, after which KeePassXC must still run and quit well.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SecretServicePrompt.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateKeePassXC.h"

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
// Xlib's keysyms last: its macros break gtest's templates.
#include <X11/keysym.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Outcome = SecretStore::Opening::Outcome;
using Access = test::KeePassXCDesk::Access;
using test::KeePassXCDesk;
using test::PrivateKeePassXC;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};

// The phone's item as an earlier run of Velto left it (made by another process), and the phone it pairs.
PairedPeer plantedPhone() {
    const std::string key(32, 'K');
    if (!KeePassXCDesk::plant(kService, DeviceIDText::encode(kPhone.deviceID), "Phone", key)) return {};
    return {kPhone.deviceID, "Phone", SecretBytes::ofText(key)};
}

// Where a test leaves its pictures of KeePassXC's screen, for a person to look at.
std::string picture(const char* name) {
    const char* folder = std::getenv("VELTO_TEST_PICTURES");
    return std::string(folder ? folder : "/tmp") + "/" + name + ".png";
}

// After "Deny All & Future" KeePassXC refuses every item to Velto's connection without a dialog: Velto says
// so (not "dismissed", not locked), logs it, and offers no Unlock that cannot work; a Pair... still opens
// (the database takes a new item), and a forget says the refusal. The way out the words give is there:
// KeePassXC's settings list Velto once (every call on the keyring, and the watch's, go over one bus
// connection), and its Disconnect there lets Pair... ask again.
TEST(KeePassXCDialogsTest, DenyAllAndFutureIsSaidAsARefusalWithItsWayOut) {
    VELTO_BESIDE_KEEPASSXC(.accessible = true);
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const PairedPeer planted = plantedPhone();
    ASSERT_EQ(planted.deviceID, kPhone.deviceID) << "secret-tool did not plant the item";
    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(store->read().locked);

    bool denied = false;
    // Owner: this test, which joins it below.
    std::thread user([&] { denied = desk.answerAccess(Access::denyAllAndFuture); });
    const auto first = store->open();
    user.join();
    ASSERT_TRUE(denied) << "no access dialog came up";
    desk.photograph("", picture("keepassxc-after-deny-all"));
    EXPECT_EQ(desk.shown("Access Request"), 0);
    // Velto cannot tell a "Deny All & Future" from a dismissal while the dialog is up: what it says then
    // holds for both, with the way out of the refusal, and asks again at Unlock...
    EXPECT_EQ(first.outcome, Outcome::notUnlocked);
    const auto dismissed = store->read();
    ASSERT_TRUE(dismissed.problem);
    EXPECT_EQ(
        *dismissed.problem,
        "KeePassXC's access dialog closed without letting Velto read the key of a paired phone - "
        "Unlock\u2026 asks again; after \"Deny All & Future\", press Disconnect beside Velto in KeePassXC's "
        "settings (Secret Service Integration) first");
    EXPECT_TRUE(dismissed.locked);

    // Asked again (as Pair... does), KeePassXC refuses at once: the database still takes a new pairing.
    EXPECT_EQ(store->open().outcome, Outcome::open);
    EXPECT_EQ(desk.shown("Access Request"), 0) << "a refusal held shows no dialog";

    const auto reading = store->read();
    ASSERT_TRUE(reading.problem);
    EXPECT_EQ(
        *reading.problem,
        "KeePassXC refuses Velto the keys of the paired phones while both run (\"Deny All & Future\" in "
        "its access dialog) - press Disconnect beside Velto in KeePassXC's settings (Secret Service "
        "Integration) and then Pair\u2026, or quit Velto and start it again, to be asked again");
    EXPECT_FALSE(reading.locked) << "no Unlock is offered that cannot work";
    EXPECT_FALSE(store->isLocked());
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "withheld, never absent";
    // A forget says the refusal too.
    try {
        store->forget(kPhone.deviceID);
        ADD_FAILURE() << "forgotten though refused";
    } catch (const TrustStoreError& e) {
        EXPECT_EQ(e.reason(), *reading.problem);
    }

    const auto listed = desk.connectedApplications();
    desk.photograph("", picture("keepassxc-connected-applications"));
    ASSERT_TRUE(listed) << "KeePassXC's list of connected applications could not be reached";
    std::vector<KeePassXCDesk::ConnectedApplication> velto;
    for (const auto& row : *listed)
        if (row.pid == std::to_string(::getpid())) velto.push_back(row);
    ASSERT_EQ(velto.size(), 1u) << "Velto is listed once for each of its bus connections";
    ASSERT_TRUE(desk.disconnect(velto.front()));
    // Pair...: asked again, and let through, the phone is read.
    bool allowed = false;
    // Owner: this test, which joins it below.
    std::thread again([&] { allowed = desk.answerAccess(Access::allowSelected); });
    EXPECT_EQ(store->open().outcome, Outcome::open);
    again.join();
    EXPECT_TRUE(allowed) << "Pair... did not ask again";
    const auto after = store->read();
    EXPECT_EQ(after.problem, std::nullopt);
    EXPECT_EQ(after.peers, std::vector<PairedPeer>{planted});
}

// "Allow Selected" without Remember lets Velto's connection read the item once: the phone's look-up reads it,
// and the next read finds it locked again while the database is open. That is said as it is (a leave for
// one read, not a locked keyring), and Unlock... asks again.
TEST(KeePassXCDialogsTest, AllowSelectedWithoutRememberIsSaidAsALeaveForOneRead) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const PairedPeer planted = plantedPhone();
    ASSERT_EQ(planted.deviceID, kPhone.deviceID) << "secret-tool did not plant the item";
    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(store->read().locked);

    bool allowed = false;
    // Owner: this test, which joins it below.
    std::thread user([&] { allowed = desk.answerAccess(Access::allowSelectedOnce); });
    EXPECT_EQ(store->open().outcome, Outcome::open);
    user.join();
    ASSERT_TRUE(allowed) << "no access dialog came up";
    // The phone dials: its look-up reads the key.
    const auto looked = store->peer(kPhone.deviceID);
    ASSERT_TRUE(looked.isFound()) << looked.problem().why;
    EXPECT_EQ(*looked, planted);

    const auto reading = store->read();
    EXPECT_EQ(KeePassXCDesk::locked(), false) << "the database is open";
    ASSERT_TRUE(reading.problem);
    EXPECT_EQ(
        *reading.problem,
        "KeePassXC let Velto read the key of a paired phone only once (\"Allow Selected\" without "
        "\"Remember\") - Unlock\u2026 asks for it again, and with \"Remember\" ticked Velto may read it "
        "while both run");
    EXPECT_TRUE(reading.locked) << "Unlock\u2026 asks again";

    // It does: with Remember ticked this time, the phone stays readable.
    std::thread again([&] { allowed = desk.answerAccess(Access::allowSelected); });
    EXPECT_EQ(store->open().outcome, Outcome::open);
    again.join();
    EXPECT_TRUE(allowed) << "Unlock\u2026 did not ask again";
    for (int i = 0; i < 2; ++i) {
        const auto read = store->read();
        EXPECT_EQ(read.problem, std::nullopt);
        EXPECT_EQ(read.peers, std::vector<PairedPeer>{planted});
    }
}

// After a start with the database locked, one Unlock... opens the database and asks for the items it then
// shows locked one by one: the phone is read after that one press.
TEST(KeePassXCDialogsTest, OneUnlockOpensTheDatabaseAndAsksForTheItems) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const PairedPeer planted = plantedPhone();
    ASSERT_EQ(planted.deviceID, kPhone.deviceID) << "secret-tool did not plant the item";
    ASSERT_TRUE(KeePassXCDesk::lock());
    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(store->read().locked);

    bool unlocked = false, allowed = false;
    // Owner: this test, which joins it below.
    std::thread user([&] {
        unlocked = desk.answer("Unlock Database", PrivateKeePassXC::password);
        allowed = desk.answerAccess(Access::allowSelected);
    });
    EXPECT_EQ(store->open().outcome, Outcome::open);
    user.join();
    EXPECT_TRUE(unlocked) << "no unlock dialog came up";
    EXPECT_TRUE(allowed) << "no access dialog came up after the database opened";
    const auto reading = store->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{planted});
}

// KeePassXC's new-database wizard, which a request to make a keyring brings up, is a dialog KeePassXC does
// not end on Dismiss: it answers the dismissal at once but keeps the wizard up, and dies once the user closes
// it. Pair... never asks KeePassXC for one (with no database open it says so), but a request to make a
// keyring that is cut short (Cancel, a quit) leaves such a dialog to the user: the request ends at once, the
// wizard stays, the user closes it, and KeePassXC runs on and quits well (the harness checks how it ended).
TEST(KeePassXCDialogsTest, ACancelDuringTheNewDatabaseWizardLeavesItToTheUser) {
    VELTO_BESIDE_KEEPASSXC(.exposed = false, .mustSurvive = true);
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    SecretServiceStore store;
    ASSERT_TRUE(store.waitForAnswer(10000));
    // The database shows as a locked keyring until it has opened and is seen to expose nothing.
    for (int i = 0; i < 100 && store.access() != SecretServiceAccess::State::noneOpen; ++i) {
        std::this_thread::sleep_for(100ms);
        store.waitForAnswer(1000);
    }
    ASSERT_EQ(store.access(), SecretServiceAccess::State::noneOpen);

    GCancellable* cancel = g_cancellable_new();
    secretservice::Answer answer;
    // Owner: this test, which joins it below.
    std::thread asking([&] { answer = secretservice::makeDefaultKeyring(cancel); });
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = desk.shown("Create a new KeePassXC database") > 0;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    desk.photograph("", picture("keepassxc-new-database-wizard"));
    const auto cancelled = std::chrono::steady_clock::now();
    g_cancellable_cancel(cancel);
    asking.join();
    g_object_unref(cancel);
    ASSERT_TRUE(up) << "the new-database wizard did not come up";
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s) << "the cancel waited on KeePassXC";
    EXPECT_NE(answer.asked, secretservice::Asked::done);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(desk.shown("Create a new KeePassXC database"), 1) << "the wizard is the user's to close";

    // The user closes it with its Cancel button (after a dismissal KeePassXC died of that: SIGSEGV).
    ASSERT_TRUE(desk.clickFromBottomRight("Create a new KeePassXC database", 67, 33));
    for (int i = 0; i < 50 && desk.shown("Create a new KeePassXC database") > 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(desk.shown("Create a new KeePassXC database"), 0);
    std::this_thread::sleep_for(2s);
    desk.photograph("", picture("keepassxc-after-the-wizard"));
    EXPECT_TRUE(SecretServiceAccess::serviceOnBus()) << "KeePassXC left the bus";

    // Pair... then says the database is closed, and brings up no wizard.
    const auto opened = store.open();
    EXPECT_EQ(opened.outcome, Outcome::failed);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desk.shown("Create a new KeePassXC database"), 0);
}

} // namespace
} // namespace velto
