// The KeePassXC database that keeps the phones is known by the mark Velto keeps in it, never by its name: a
// database of the same name open while it is closed is not taken for it; while it is away every call says so
// (a read, a pairing, a forget, a forget of every phone) and nothing is done elsewhere; an Unlock is offered
// only where it can bring the phones; a database locked while a pairing code is shown is said as locked, and
// nothing brings up its dialog; a phone's entry moved out of the group shared with the Secret Service is
// said.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/PairedKeysOnStore.h"
#include "tests/support/PrivateKeePassXC.h"
#include "tests/support/TrustStoreSteps.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Outcome = SecretStore::Opening::Outcome;
using test::KeePassXCDesk;
using test::openedWithin;
using test::PrivateKeePassXC;
using test::refusal;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};
const PairedPeer kOtherPhone{{3, 4}, "Other phone", SecretBytes(32, 3)};

const std::string kAway = std::string("the paired phones are in the ") + PrivateKeePassXC::databaseName +
                          " keyring, which is closed - open it in KeePassXC";

bool waitFor(const std::function<bool()>& done, int milliseconds = 30000) {
    for (int waited = 0; waited < milliseconds && !done(); waited += 100)
        std::this_thread::sleep_for(100ms);
    return done();
}

// A phone paired into the test's database by a run before; then that database closed and, where asked,
// another one opened and exposed in its place.
void pairThenClose(const std::optional<std::string>& other) {
    {
        const auto before = makeSystemTrustStore(kService);
        ASSERT_NO_THROW(before->remember(kPhone));
        ASSERT_EQ(before->read().peers, std::vector<PairedPeer>{kPhone});
    }
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    if (other) {
        ASSERT_TRUE(KeePassXCDesk::openSecond(true, true, *other));
        ASSERT_TRUE(waitFor([&] { return KeePassXCDesk::locked() == false; }));
    }
}

// Beside a namesake each is named by its file too (KeePassXC names its keyring's path after it).
const std::string kAwayBesideNamesake =
    std::string("the paired phones are in the ") + PrivateKeePassXC::databaseName + " keyring (" +
    PrivateKeePassXC::databaseFile + ".kdbx), which is closed - open it in KeePassXC";

// Until the store says the phones' database is closed, in these words.
bool saysAway(TrustStore& store, const std::string& words = kAway) {
    return waitFor([&] { return store.read().problem == words; });
}

TEST(KeePassXCHolderTest, ADatabaseOfTheSameNameIsNotTakenForTheOneThatKeepsThePhones) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    // KeePassXC names every new database alike ("Passwords"): here the namesake bears the test database's
    // name.
    pairThenClose(PrivateKeePassXC::databaseName);
    ASSERT_EQ(KeePassXCDesk::keyring().empty(), false);

    const auto store = makeSystemTrustStore(kService);
    // Told apart by their files: on main both were "the Velto test keyring".
    EXPECT_TRUE(saysAway(*store, kAwayBesideNamesake))
        << store->read().problem.value_or("no problem: none paired");
    EXPECT_EQ(store->read().elsewhere,
              std::string("the open ") + PrivateKeePassXC::databaseName + " keyring (second.kdbx)");
    EXPECT_FALSE(store->read().locked) << "no Unlock brings the phones";
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "waiting, not unpaired";
    // Pair...: not into the namesake.
    EXPECT_FALSE(store->takesNewPhones());
    EXPECT_EQ(store->openForNewPhones().reason, kAwayBesideNamesake);
    EXPECT_EQ(refusal(*store, kOtherPhone), kAwayBesideNamesake);
    desk.photograph("", "/tmp/keepassxc-namesake.png");

    // The database that keeps them opened again beside the namesake: read without a restart.
    ASSERT_TRUE(KeePassXCDesk::reopen());
    EXPECT_TRUE(waitFor([&] { return store->read().peers == std::vector<PairedPeer>{kPhone}; }))
        << store->read().problem.value_or("");
    EXPECT_EQ(store->read().problem, std::nullopt);
}

// A forget while the database that keeps the phone is closed and another is open: the phone is refused from
// then on, in this run and the next, and its item goes once the database opens (on main it stayed there, and
// the phone was trusted again). A forget of every phone, which cannot say which there are, is refused.
TEST(KeePassXCHolderTest, APhoneForgottenWhileItsDatabaseIsClosedIsRefusedOnceItOpens) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairThenClose(KeePassXCDesk::secondName);

    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(saysAway(*store)) << store->read().problem.value_or("");
    test::PairedKeysOnStore keys(store);

    EXPECT_THROW(store->forgetEverything(), TrustStoreError);
    EXPECT_EQ(keys.forget(kPhone.deviceID), std::nullopt);
    EXPECT_TRUE(store->peer(kPhone.deviceID).isAbsent());
    EXPECT_TRUE(makeSystemTrustStore(kService)->peer(kPhone.deviceID).isAbsent()) << "after a restart";
    EXPECT_EQ(desk.shown("Unlock Database"), 0);

    // Opened again: the phone stays refused, and its item goes.
    ASSERT_TRUE(KeePassXCDesk::reopen());
    EXPECT_TRUE(waitFor([&] {
        const auto reading = store->read();
        return !reading.problem && reading.peers.empty();
    })) << store->read().problem.value_or("the phone was read again");
    EXPECT_TRUE(store->peer(kPhone.deviceID).isAbsent());
    const auto restarted = makeSystemTrustStore(kService);
    EXPECT_TRUE(restarted->read().peers.empty()) << "its item is still in the database";
    EXPECT_TRUE(restarted->peer(kPhone.deviceID).isAbsent());
    // Every phone forgotten: nothing is waited for once the database closes again.
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, true));
    EXPECT_TRUE(waitFor([&] {
        const auto reading = restarted->read();
        return !reading.problem && reading.peers.empty();
    })) << restarted->read().problem.value_or("");
}

// The database that keeps the phones deleted while another is open: the phones are waited for until the user
// gives up on it; then a pairing goes into the open one, and what the record said of the old one is gone.
TEST(KeePassXCHolderTest, ADatabaseGoneForGoodIsGivenUpForTheOpenOne) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairThenClose(std::nullopt);
    ASSERT_TRUE(std::filesystem::remove(KeePassXCDesk::databasePath()));
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, true));

    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(saysAway(*store)) << store->read().problem.value_or("");
    EXPECT_EQ(store->read().elsewhere, std::string("the ") + KeePassXCDesk::secondName + " keyring");
    EXPECT_EQ(refusal(*store, kOtherPhone), kAway);

    store->stopWaitingForAway();
    const auto reading = store->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_EQ(reading.elsewhere, std::nullopt);
    EXPECT_EQ(refusal(*store, kOtherPhone), std::nullopt);
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kOtherPhone});
    // The next start waits for no database but the one that keeps the phone now.
    const auto restarted = makeSystemTrustStore(kService);
    EXPECT_EQ(restarted->read().peers, std::vector<PairedPeer>{kOtherPhone});
    EXPECT_EQ(restarted->read().problem, std::nullopt);
}

// The database that keeps the phones closed and a hidden one, locked, shown in its place: no Unlock is
// offered, and an open() unlocks nothing (the locked one would not bring the phones).
TEST(KeePassXCHolderTest, NoUnlockIsOfferedForALockedDatabaseThatCannotBringThePhones) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairThenClose(std::nullopt);
    ASSERT_TRUE(KeePassXCDesk::openSecondLocked());
    ASSERT_TRUE(waitFor([&] { return KeePassXCDesk::locked() == true; }));

    const auto store = makeSystemTrustStore(kService);
    EXPECT_TRUE(waitFor([&] { return store->read().problem == kAway; }))
        << store->read().problem.value_or("no problem");
    const auto reading = store->read();
    EXPECT_FALSE(reading.locked) << "Unlock... offered for the hidden database";
    EXPECT_FALSE(store->isLocked());
    // Bounded: one left waiting on the hidden database's dialog is cut short, as a quit does.
    std::optional<SecretStore::Opening> opened;
    int dialogs = 0;
    // Owner: this test, which joins it below.
    std::thread look([&] {
        std::this_thread::sleep_for(10s);
        dialogs = desk.shown("Unlock Database");
    });
    opened = openedWithin(*store, 15s);
    look.join();
    EXPECT_EQ(dialogs, 0) << "the hidden database's unlock dialog came up";
    ASSERT_TRUE(opened) << "Unlock... waits on the hidden database's dialog";
    EXPECT_EQ(opened->outcome, Outcome::failed);
    EXPECT_EQ(opened->reason, kAway);
    EXPECT_EQ(KeePassXCDesk::locked(), true);
}

// The database locked while a pairing's code is shown (KeePassXC's lock after inactivity, a screen lock): the
// pairing's write says so in true words, brings up no dialog, and the keyring is not said not to answer; the
// same for the first pairing, with no phone kept yet (on main its write brought up KeePassXC's dialog and
// timed out).
void lockedWhileACodeShows(bool phoneKept) {
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const auto store = makeSystemTrustStore(kService);
    if (phoneKept) ASSERT_NO_THROW(store->remember(kPhone));
    // Pair...: the database is open, the code shows.
    ASSERT_EQ(store->openForNewPhones().outcome, Outcome::open);
    ASSERT_TRUE(KeePassXCDesk::lock());

    const auto why = refusal(*store, kOtherPhone);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("is locked"), std::string::npos) << *why;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desk.shown("Unlock Database"), 0) << "a dialog nobody asked for came up";
    const auto problem = store->readProblem().value_or("");
    EXPECT_EQ(problem.find("cannot be asked"), std::string::npos) << problem;
    if (phoneKept) EXPECT_TRUE(store->read().locked);
}

TEST(KeePassXCHolderTest, ADatabaseLockedWhileACodeIsShownIsSaidLockedAndNoDialogComesUp) {
    VELTO_BESIDE_KEEPASSXC();
    lockedWhileACodeShows(true);
}

TEST(KeePassXCHolderTest, AFirstPairingIntoADatabaseThatLockedItselfIsSaidLockedAndNoDialogComesUp) {
    VELTO_BESIDE_KEEPASSXC();
    lockedWhileACodeShows(false);
}

// KeePassXC names a locked database's keyring after its file: a namesake locked at the path of the database
// that keeps the phones may be it, and Pair... unlocks it to see; it is not, and the pairing is refused
// before any code shows, as where the namesake is at another path (on main the code showed, and its pairing
// failed).
TEST(KeePassXCHolderTest, ALockedNamesakeAtTheHoldersPathIsRefusedBeforeACodeShows) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    ASSERT_NO_THROW(makeSystemTrustStore(kService)->remember(kPhone));
    const std::string holder = KeePassXCDesk::keyring();
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    // Its file named as the holder's, in another folder.
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, false, PrivateKeePassXC::databaseName,
                                          std::string("elsewhere/") + PrivateKeePassXC::databaseFile));
    ASSERT_TRUE(waitFor([&] { return KeePassXCDesk::locked() == true; }));
    ASSERT_EQ(KeePassXCDesk::keyring(), holder);

    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(waitFor([&] { return store->read().locked; })) << store->read().problem.value_or("");
    bool unlocked = false;
    // Owner: this test, which joins it below.
    std::thread user([&] { unlocked = desk.answer("Unlock Database", PrivateKeePassXC::password); });
    const auto opened = store->openForNewPhones();
    user.join();
    ASSERT_TRUE(unlocked) << "Pair... did not unlock the database that may keep the phones";
    EXPECT_EQ(opened.outcome, Outcome::failed);
    EXPECT_EQ(opened.reason, kAway);
    EXPECT_FALSE(store->takesNewPhones());
}

// A phone's entry moved out of what KeePassXC shares with the Secret Service (here into its Recycle Bin,
// which it never shares; a group below the shared one is shared too): said, not "none paired".
TEST(KeePassXCHolderTest, APhoneMovedOutOfTheSharedGroupIsSaid) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    {
        const auto before = makeSystemTrustStore(kService);
        ASSERT_NO_THROW(before->remember(kPhone));
        ASSERT_NO_THROW(before->remember(kOtherPhone));
        ASSERT_EQ(before->read().peers.size(), 2u);
    }
    ASSERT_TRUE(KeePassXCDesk::moveOutOfExposedGroup(kPhone.displayName));
    ASSERT_TRUE(waitFor([&] { return KeePassXCDesk::locked() == false; }));

    const auto store = makeSystemTrustStore(kService);
    // Read again after Velto's restart: KeePassXC asks its leave for the phone left.
    std::thread user([&] { desk.answerAccess(KeePassXCDesk::Access::allowSelected); });
    store->open();
    user.join();
    const auto reading = store->read();
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kOtherPhone});
    EXPECT_EQ(reading.problem,
              "the key of a paired phone is no longer where Velto keeps it - move it back into "
              "the keyring (in KeePassXC, the group shared with the Secret Service), or pair "
              "that phone again");
    EXPECT_TRUE(reading.othersUnknown) << "a phone not read is taken for unpaired";
}

} // namespace
} // namespace velto
