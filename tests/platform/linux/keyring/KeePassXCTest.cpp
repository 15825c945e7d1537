// The paired phones kept in KeePassXC, as users run it: its Secret Service integration on, one database
// whose root group is exposed, everything else at its defaults. KeePassXC answers a new item and a removal
// with a prompt that asks nobody, keeps items another process made (Velto's own, once Velto has restarted)
// locked one by one until the user lets Velto read them, and unlocks its database before a search of every
// keyring.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SecretServiceStudioPassword.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateKeePassXC.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Outcome = SecretStore::Opening::Outcome;
using test::KeePassXCDesk;
using test::PrivateKeePassXC;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};

// The phone's item as an earlier run of Velto left it (made by another process), and the phone it pairs.
PairedPeer plantedPhone() {
    const std::string key(32, 'K');
    if (!KeePassXCDesk::plant(kService, DeviceIDText::encode(kPhone.deviceID), "Phone", key)) return {};
    return {kPhone.deviceID, "Phone", SecretBytes::ofText(key)};
}

// Dialogs of KeePassXC's own that would ask the user something.
int dialogs(KeePassXCDesk& desk) {
    return desk.shown("Unlock Database") + desk.shown("Access Request") + desk.shown("Delete") +
           desk.shown("Confirm");
}

// A pairing is kept, read, written over in place and forgotten: KeePassXC's prompts for the new item and the
// removal are run, and none of them asks the user anything.
TEST(KeePassXCTest, APairingIsKeptReadAndForgotten) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const auto store = makeSystemTrustStore(kService);
    ASSERT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);

    EXPECT_NO_THROW(store->remember(kPhone));
    auto reading = store->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kPhone});

    // What a live session's check of its phone goes by: it holds while the keyring is only read.
    std::this_thread::sleep_for(1s);
    const auto stamp = store->changeStamp();
    ASSERT_TRUE(stamp) << "KeePassXC's signals are heard";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(store->peer(kPhone.deviceID).isFound());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(store->changeStamp(), stamp) << "reads change nothing";

    const PairedPeer again{kPhone.deviceID, "Phone", SecretBytes(32, 2)};
    EXPECT_NO_THROW(store->remember(again));
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{again}) << "one item, written over";

    EXPECT_NO_THROW(store->forget(kPhone.deviceID));
    reading = store->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_TRUE(reading.peers.empty());
    EXPECT_TRUE(store->peer(kPhone.deviceID).isAbsent());
    EXPECT_EQ(dialogs(desk), 0);
}

// Velto's items once it has restarted are locked one by one: its phones are said to be withheld, the user's
// Unlock asks KeePassXC for leave (its access dialog, answered Allow), and then they are read. A look before
// that asks nobody.
TEST(KeePassXCTest, ItemsLockedOneByOneAreWithheldUntilTheUserLetsVeltoReadThem) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const PairedPeer planted = plantedPhone();
    ASSERT_EQ(planted.deviceID, kPhone.deviceID) << "secret-tool did not plant the item";

    const auto store = makeSystemTrustStore(kService);
    ASSERT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    const auto reading = store->read();
    EXPECT_EQ(
        reading.problem,
        "the Velto test keyring keeps the key of a paired phone locked - unlock it to let Velto read it");
    EXPECT_TRUE(reading.locked);
    EXPECT_TRUE(reading.peers.empty());
    const auto looked = store->peer(kPhone.deviceID);
    ASSERT_TRUE(looked.isUnknown()) << "withheld, not absent";
    EXPECT_TRUE(looked.problem().withheld);
    EXPECT_FALSE(store->isOpen());
    EXPECT_EQ(dialogs(desk), 0) << "a look asks nobody";

    // The user's Unlock: KeePassXC asks whether Velto may read them, and the user allows it.
    bool allowed = false;
    // Owner: this test, which joins it below.
    std::thread user([&] { allowed = desk.answer("Access Request"); });
    EXPECT_EQ(store->open().outcome, Outcome::open);
    user.join();
    EXPECT_TRUE(allowed) << "no access dialog came up";
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{planted});
    EXPECT_TRUE(store->isOpen());

    EXPECT_NO_THROW(store->forget(kPhone.deviceID));
    EXPECT_TRUE(store->read().peers.empty());
}

// While the database is locked (as KeePassXC has it after a login), a read (as at a start), a look-up of one
// phone (as a dialling phone's admission makes) and the studio password's read bring up no dialog: the phones
// are said to be locked away. The user's Unlock brings up KeePassXC's own dialog for the database; Velto's
// item, made by an earlier run, is then locked on its own, and the same Unlock asks KeePassXC's leave for it.
// The database is named as it is while open, in the run that saw it open and the next, though KeePassXC
// labels it with its file's name while it is locked.
TEST(KeePassXCTest, ALookWhileTheDatabaseIsLockedBringsUpNoDialog) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const PairedPeer planted = plantedPhone();
    ASSERT_EQ(planted.deviceID, kPhone.deviceID) << "secret-tool did not plant the item";
    // The earlier run saw the database keep it.
    const auto earlier = makeSystemTrustStore(kService);
    earlier->read();
    ASSERT_TRUE(KeePassXCDesk::lock());
    const auto lockedProblem = SecretServiceStore::lockedProblem({PrivateKeePassXC::databaseName});
    for (int i = 0; i < 100 && earlier->read().problem != lockedProblem; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(earlier->read().problem, lockedProblem) << "in the run that saw it open";

    const auto store = makeSystemTrustStore(kService);
    const auto reading = store->read();
    EXPECT_EQ(reading.problem, lockedProblem);
    EXPECT_TRUE(reading.locked);
    const auto looked = store->peer(kPhone.deviceID);
    ASSERT_TRUE(looked.isUnknown()) << "withheld, not absent";
    EXPECT_TRUE(looked.problem().withheld);
    SecretServiceStudioPassword studio(std::make_shared<SecretServiceStore>());
    EXPECT_TRUE(studio.read().isUnknown());
    // A dialog would be on screen by now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dialogs(desk), 0);
    EXPECT_EQ(KeePassXCDesk::locked(), true);

    // One Unlock: KeePassXC's dialog for the database, then its leave for the item the database shows locked.
    bool unlocked = false, allowed = false;
    // Owner: this test, which joins it below.
    std::thread user([&] {
        unlocked = desk.answer("Unlock Database", PrivateKeePassXC::password);
        allowed = desk.answer("Access Request");
    });
    EXPECT_EQ(store->open().outcome, Outcome::open);
    user.join();
    EXPECT_TRUE(unlocked) << "its unlock dialog did not come up";
    EXPECT_TRUE(allowed) << "its access dialog did not come up";
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{planted});
}

// With no database exposed there is no keyring to read: nothing is searched, so nothing asks the user to
// open one, and a phone not known is not taken for one that is not paired (it may be kept in a database that
// is closed).
TEST(KeePassXCTest, WithNoDatabaseExposedALookBringsUpNoDialog) {
    VELTO_BESIDE_KEEPASSXC(.exposed = false);
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    // The database shows as a locked keyring until it has opened and is seen to expose nothing: the reads
    // below are of the database open.
    {
        SecretServiceStore settling;
        ASSERT_TRUE(settling.waitForAnswer(10000));
        for (int i = 0; i < 100 && settling.access() != SecretServiceAccess::State::noneOpen; ++i) {
            std::this_thread::sleep_for(100ms);
            settling.waitForAnswer(1000);
        }
        ASSERT_EQ(settling.access(), SecretServiceAccess::State::noneOpen);
    }
    const auto store = makeSystemTrustStore(kService);
    ASSERT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    const auto reading = store->read();
    EXPECT_TRUE(reading.peers.empty());
    // Its database still locked, or open and showing the service nothing: never "none paired", nor that no
    // database is open while one is.
    EXPECT_TRUE(reading.othersUnknown || reading.problem);
    const std::string said = reading.problem.value_or(reading.othersUnknown.value_or(""));
    EXPECT_THAT(said, Not(HasSubstr("no database open")));
    EXPECT_THAT(said, HasSubstr("expose it to the Secret Service"));
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown());
    SecretServiceStudioPassword studio(std::make_shared<SecretServiceStore>());
    EXPECT_TRUE(studio.read().isUnknown());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dialogs(desk), 0);
}

} // namespace
} // namespace velto
