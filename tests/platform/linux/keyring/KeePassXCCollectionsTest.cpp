// Which of KeePassXC's databases Velto takes into account. A closed database shows the Secret Service no
// keyring at all: that is said as such, and nothing asks KeePassXC for a keyring (which would start its
// new-database wizard beside the closed database that keeps Velto's keys). A second database in a tab of its
// own, locked and never unlocked, becomes KeePassXC's default keyring while its tab is shown, though it may
// not even be open to the Secret Service: it withholds no phone, is not unlocked for a pairing, and a
// pairing goes to the open database.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/PrivateKeePassXC.h"
#include "tests/support/TrustStoreSteps.h"

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Outcome = SecretStore::Opening::Outcome;
using test::KeePassXCDesk;
using test::openedWithin;
using test::refusal;

constexpr const char* kService = "com.velto.test";
constexpr const char* kNoneOpen = "KeePassXC shows Velto no database - open the one that keeps Velto's keys, "
                                  "or, where it is open, expose it to "
                                  "the Secret Service in its Database Settings (Secret Service Integration)";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};
const PairedPeer kOtherPhone{{3, 4}, "Other phone", SecretBytes(32, 3)};

bool waitFor(const std::function<bool()>& done, int milliseconds = 15000) {
    for (int waited = 0; waited < milliseconds && !done(); waited += 100)
        std::this_thread::sleep_for(100ms);
    return done();
}

// KeePassXC's windows that a pairing must not bring up here.
int unwanted(KeePassXCDesk& desk) {
    return desk.shown("Create a new KeePassXC database") + desk.shown("Unlock Database");
}

TEST(KeePassXCCollectionsTest, AClosedDatabaseIsSaidAsSuchAndNoNewOneIsStarted) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const auto store = makeSystemTrustStore(kService);
    ASSERT_NO_THROW(store->remember(kPhone));
    ASSERT_EQ(store->read().peers, std::vector<PairedPeer>{kPhone});

    ASSERT_TRUE(KeePassXCDesk::closeAll());
    const std::string problem = std::string(kNoneOpen) + " - the paired phones cannot be read until then";
    EXPECT_TRUE(waitFor([&] { return store->readProblem() == problem; }, 30000))
        << store->readProblem().value_or("");
    const auto reading = store->read();
    EXPECT_EQ(reading.problem, problem) << "never \"none paired\"";
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown());

    // Pair...: the store is opened first, then the pairing saved; neither asks KeePassXC for a keyring.
    EXPECT_FALSE(store->isOpen());
    const auto opening = openedWithin(*store, 15s);
    ASSERT_TRUE(opening) << "Pair... waits on a dialog of KeePassXC's: " << unwanted(desk) << " up";
    EXPECT_EQ(opening->outcome, Outcome::failed);
    EXPECT_EQ(opening->reason, kNoneOpen);
    EXPECT_EQ(refusal(*store, kOtherPhone).value_or("").rfind(kNoneOpen, 0), 0u);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(unwanted(desk), 0) << "KeePassXC's new-database wizard came up";

    // The database opened again: read without a restart.
    ASSERT_TRUE(KeePassXCDesk::reopen());
    EXPECT_TRUE(waitFor([&] { return store->read().peers == std::vector<PairedPeer>{kPhone}; }));
    EXPECT_EQ(store->read().problem, std::nullopt);
    EXPECT_TRUE(store->isOpen());
}

// With no phone paired yet, and with one paired before (its pairing kept in the open database): the hidden
// locked database withholds nothing, is not unlocked for a pairing, and the new pairing is saved beside the
// phones.
void secondLockedDatabase(bool pairedBefore) {
    {
        KeePassXCDesk desk;
        ASSERT_TRUE(desk.isOpen());
        const std::string velto = KeePassXCDesk::keyring();
        ASSERT_FALSE(velto.empty());
        const auto store = makeSystemTrustStore(kService);
        ASSERT_EQ(store->read().problem, std::nullopt);
        if (pairedBefore) ASSERT_EQ(refusal(*store, kPhone), std::nullopt);
        const auto paired = pairedBefore ? std::vector<PairedPeer>{kPhone} : std::vector<PairedPeer>{};

        ASSERT_TRUE(KeePassXCDesk::openSecondLocked());
        // Its tab shown, it is KeePassXC's default keyring now.
        ASSERT_TRUE(waitFor([&] {
            return !KeePassXCDesk::keyring().empty() && KeePassXCDesk::keyring() != velto;
        })) << "the second database did not become the default keyring";
        ASSERT_EQ(KeePassXCDesk::locked(), true);

        // Nothing is said to be locked.
        std::this_thread::sleep_for(1s);
        const auto reading = store->read();
        EXPECT_EQ(reading.problem, std::nullopt);
        EXPECT_FALSE(reading.locked);
        EXPECT_EQ(reading.peers, paired);
        EXPECT_TRUE(store->isOpen());
        EXPECT_TRUE(store->takesNewPhones());

        // Pair...: nothing to unlock, and the pairing goes to the open database.
        const auto opening = openedWithin(*store, 15s);
        ASSERT_TRUE(opening) << "Pair... waits on a dialog of KeePassXC's: " << unwanted(desk) << " up";
        EXPECT_EQ(opening->outcome, Outcome::open);
        EXPECT_EQ(refusal(*store, kOtherPhone), std::nullopt);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(unwanted(desk), 0);
        EXPECT_EQ(KeePassXCDesk::locked(), true) << "the second database was unlocked";
        auto all = paired;
        all.push_back(kOtherPhone);
        // In whichever order KeePassXC lists them.
        EXPECT_THAT(store->read().peers, ::testing::UnorderedElementsAreArray(all));
    }
}

TEST(KeePassXCCollectionsTest, ASecondLockedDatabaseWithholdsNothingAndIsNotUnlockedForAPairing) {
    VELTO_BESIDE_KEEPASSXC();
    secondLockedDatabase(false);
}

TEST(KeePassXCCollectionsTest,
     ASecondLockedDatabaseBesideThePairedPhonesWithholdsNoneAndThePairingGoesBesideThem) {
    VELTO_BESIDE_KEEPASSXC();
    secondLockedDatabase(true);
}

// The database that keeps the phones closed and another exposed one open: the phones wait for it, named,
// rather than being taken for unpaired, and no pairing goes into the other database meanwhile.
TEST(KeePassXCCollectionsTest, PhonesInAClosedDatabaseWaitForItByNameBesideAnOpenOne) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    {
        // The run before: a phone paired into the test's database.
        const auto before = makeSystemTrustStore(kService);
        ASSERT_NO_THROW(before->remember(kPhone));
        ASSERT_EQ(before->read().peers, std::vector<PairedPeer>{kPhone});
    }
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, true));
    ASSERT_TRUE(waitFor([&] { return KeePassXCDesk::locked() == false; }));

    const auto store = makeSystemTrustStore(kService);
    const std::string problem = std::string("the paired phones are in the ") +
                                test::PrivateKeePassXC::databaseName +
                                " keyring, which is closed - open it in KeePassXC";
    EXPECT_TRUE(waitFor([&] { return store->read().problem == problem; }, 30000))
        << store->read().problem.value_or("no problem: none paired");
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "waiting, not unpaired";
    // Pair...: not into the other database.
    EXPECT_FALSE(store->takesNewPhones());
    const auto opening = store->openForNewPhones();
    EXPECT_EQ(opening.outcome, Outcome::failed);
    EXPECT_EQ(opening.reason, problem);
    EXPECT_EQ(refusal(*store, kOtherPhone), problem);

    // Opened again: read without a restart.
    ASSERT_TRUE(KeePassXCDesk::reopen());
    EXPECT_TRUE(waitFor([&] { return store->read().peers == std::vector<PairedPeer>{kPhone}; }));
    EXPECT_TRUE(store->takesNewPhones());
}

} // namespace
} // namespace velto
