// A phone forgotten stays forgotten wherever its key turns up in a real KeePassXC: a copy of the database
// that keeps the phones (which carries Velto's mark as the original does), a backup opened while a forget
// waits, the entry restored from the Recycle Bin a forget moved it to, and the database given up and come
// back.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/PairedKeysOnStore.h"
#include "tests/support/PrivateKeePassXC.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::KeePassXCDesk;
using test::PrivateKeePassXC;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};
const PairedPeer kOtherPhone{{3, 4}, "Other phone", SecretBytes(32, 3)};

bool waitFor(const std::function<bool()>& done, int milliseconds = 30000) {
    for (int waited = 0; waited < milliseconds && !done(); waited += 100)
        std::this_thread::sleep_for(100ms);
    return done();
}

// Until the store reads, with no problem, these phones alone; then, after a restart, the same.
::testing::AssertionResult readsOnly(const std::vector<PairedPeer>& phones) {
    const auto store = makeSystemTrustStore(kService);
    const bool read = waitFor([&] {
        const auto reading = store->read();
        return !reading.problem && reading.peers == phones;
    });
    const auto reading = store->read();
    if (!read)
        return ::testing::AssertionFailure()
               << reading.peers.size() << " phone(s) read; " << reading.problem.value_or("no problem");
    for (const auto& phone : {kPhone, kOtherPhone}) {
        const bool paired = std::find(phones.begin(), phones.end(), phone) != phones.end();
        if (store->peer(phone.deviceID).isFound() != paired)
            return ::testing::AssertionFailure() << phone.displayName << (paired ? " refused" : " admitted");
    }
    return ::testing::AssertionSuccess();
}

// Only this database file open in KeePassXC.
void openOnly(const std::string& path) {
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::openDatabase(path));
    ASSERT_TRUE(waitFor([] { return KeePassXCDesk::locked() == false; }));
}

void pairBoth() {
    const auto store = makeSystemTrustStore(kService);
    ASSERT_NO_THROW(store->remember(kPhone));
    ASSERT_NO_THROW(store->remember(kOtherPhone));
    ASSERT_EQ(store->read().peers.size(), 2u);
    // Copied only once KeePassXC has saved both, and Velto's mark, to its file.
    ASSERT_TRUE(waitFor([] {
        const auto xml = KeePassXCDesk::saved();
        return xml.find("<Value>" + kOtherPhone.displayName) != std::string::npos &&
               xml.find("kept here") != std::string::npos;
    })) << KeePassXCDesk::saved();
}

// The phones' database closed and another open in its place: kPhone forgotten meanwhile, through `kept`
// where given (else a store that goes).
void forgetWhileClosed(std::shared_ptr<KeychainTrustStore>* kept = nullptr) {
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, true));
    ASSERT_TRUE(waitFor([] { return KeePassXCDesk::locked() == false; }));
    const auto store = makeSystemTrustStore(kService);
    ASSERT_TRUE(waitFor([&] { return store->read().elsewhere.has_value(); }));
    ASSERT_NO_THROW(store->forget(kPhone.deviceID));
    if (kept) *kept = store;
}

// Forgotten through a copy, the original opened: refused. Forgotten in the original, the copy opened alone:
// refused. (On main each was trusted again: the forget was carried out in the one file open.)
TEST(KeePassXCForgottenTest, AForgetHoldsWhicheverCopyOfTheDatabaseIsOpen) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairBoth();
    const std::string original = KeePassXCDesk::databasePath();
    const std::string copy = KeePassXCDesk::copyDatabase("velto-copy");
    ASSERT_FALSE(copy.empty());

    openOnly(copy);
    {
        const auto store = makeSystemTrustStore(kService);
        test::PairedKeysOnStore keys(store);
        ASSERT_EQ(keys.forget(kPhone.deviceID), std::nullopt);
    }
    openOnly(original);
    EXPECT_TRUE(readsOnly({kOtherPhone})) << "the original admits the phone forgotten through its copy";

    ASSERT_NO_THROW(makeSystemTrustStore(kService)->forget(kOtherPhone.deviceID));
    openOnly(copy);
    EXPECT_TRUE(readsOnly({})) << "the copy admits the phone forgotten in the original";
    desk.photograph("", "/tmp/keepassxc-forgotten-copy.png");
}

// A forget while the database is closed waits for it; a backup of it opened meanwhile does not end the wait,
// and the database itself opened later refuses the phone too.
TEST(KeePassXCForgottenTest, ABackupOpenedWhileAForgetWaitsDoesNotEndIt) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairBoth();
    const std::string backup = KeePassXCDesk::copyDatabase("velto-backup");
    ASSERT_FALSE(backup.empty());
    ASSERT_NO_FATAL_FAILURE(forgetWhileClosed());
    openOnly(backup);
    EXPECT_TRUE(readsOnly({kOtherPhone})) << "in the backup";
    openOnly(KeePassXCDesk::databasePath());
    EXPECT_TRUE(readsOnly({kOtherPhone})) << "in the database itself";
}

// The entry a forget moved to KeePassXC's Recycle Bin, restored by the user: refused, and not said missing.
TEST(KeePassXCForgottenTest, AnEntryRestoredFromTheRecycleBinIsRefused) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairBoth();
    ASSERT_NO_THROW(makeSystemTrustStore(kService)->forget(kPhone.deviceID));
    ASSERT_NE(KeePassXCDesk::saved().find("<Value>" + std::string(kPhone.displayName)), std::string::npos)
        << "the forget left nothing in the Recycle Bin";
    ASSERT_TRUE(KeePassXCDesk::restoreFromRecycleBin(kPhone.displayName));
    ASSERT_TRUE(waitFor([] { return KeePassXCDesk::locked() == false; }));
    EXPECT_TRUE(readsOnly({kOtherPhone}));
}

// Stop Waiting says the phones paired into the database given up must be paired again: when it comes back,
// none of them is admitted, the one forgotten while it waited included.
TEST(KeePassXCForgottenTest, ADatabaseGivenUpThatComesBackAdmitsNoneOfItsPhones) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    pairBoth();
    std::shared_ptr<KeychainTrustStore> store;
    ASSERT_NO_FATAL_FAILURE(forgetWhileClosed(&store));
    ASSERT_NO_THROW(store->stopWaitingForAway());
    EXPECT_EQ(store->read().problem, std::nullopt);
    ASSERT_TRUE(KeePassXCDesk::reopen());
    ASSERT_TRUE(waitFor([] { return KeePassXCDesk::locked() == false; }));
    EXPECT_TRUE(readsOnly({}));
}

// The phones' entries as an earlier run of Velto left them (made over another connection, so KeePassXC keeps
// their keys back until the user lets Velto read them), one of them forgotten while their database was
// closed: once it is open again, the card counts only the phone not forgotten (on main it counted both).
TEST(KeePassXCForgottenTest, APhoneForgottenWhileItsDatabaseWasClosedIsNotCountedAmongTheLockedOnes) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    for (const auto& phone : {kPhone, kOtherPhone})
        ASSERT_TRUE(KeePassXCDesk::plant(kService, DeviceIDText::encode(phone.deviceID), phone.displayName,
                                         std::string(32, 'K')));
    const auto before = makeSystemTrustStore(kService)->read();
    ASSERT_TRUE(before.locked) << before.problem.value_or("no problem");
    ASSERT_NO_FATAL_FAILURE(forgetWhileClosed());
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::reopen());
    ASSERT_TRUE(waitFor([] { return KeePassXCDesk::locked() == false; }));

    const auto reading = makeSystemTrustStore(kService)->read();
    ASSERT_TRUE(reading.problem);
    EXPECT_TRUE(reading.locked);
    EXPECT_EQ(*reading.problem,
              std::string("the ") + PrivateKeePassXC::databaseName +
                  " keyring keeps the key of a paired phone locked - unlock it to let Velto "
                  "read it");
}

} // namespace
} // namespace velto
