// KeePassXC is not started on demand: at a login it often starts after Velto. Against a real KeePassXC
// started by the test after Velto's store was made, as such a login does.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateKeePassXC.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Outcome = SecretStore::Opening::Outcome;
using test::KeePassXCDesk;
using test::PrivateKeePassXC;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};
const PairedPeer kOther{{1, 3}, "Other", SecretBytes(32, 3)};

// What the file store keeps of the service, as the next start's file store reads it.
std::size_t inFile() {
    FileSecretStore files(FileSecretStore::defaultFolder());
    const auto items = files.list(kService);
    return items.isFound() ? items->size() : 999;
}

// Waits (bounded) until `ready` holds.
template <typename F> bool eventually(F ready, std::chrono::seconds limit = 30s) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

// A first login started KeePassXC before Velto and the phone was paired there; at the next one Velto starts
// first. Until KeePassXC runs the phone is neither read nor told it is unpaired, a pairing is refused in
// words that name KeePassXC, and its coming is heard: the phone is then read (once KeePassXC lets this run of
// Velto read an item an earlier one made), with no restart.
TEST(KeePassXCLateStartTest, APhoneKeptInKeePassXCWaitsForItAndIsReadOnceItRuns) {
    VELTO_BESIDE_KEEPASSXC(.startLater = true);
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    ASSERT_TRUE(PrivateKeePassXC::startService());
    makeSystemTrustStore(kService)->remember(kPhone);
    ASSERT_TRUE(PrivateKeePassXC::stopService());

    // Outlives the store, whose watch calls the observer until the store goes.
    std::atomic<int> heard{0};
    const auto store = makeSystemTrustStore(kService);
    store->setAccessObserver([&heard] { ++heard; });
    EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    const auto away = store->read();
    ASSERT_TRUE(away.problem);
    EXPECT_EQ(*away.problem, "the keyring service is not running - start KeePassXC, which keeps the paired "
                             "phones' keys: they are read as soon as it runs");
    EXPECT_TRUE(away.peers.empty());
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "never told it is not paired";
    EXPECT_TRUE(store->peer(kOther.deviceID).isUnknown());
    const auto opening = store->open();
    EXPECT_EQ(opening.outcome, Outcome::failed);
    EXPECT_EQ(opening.reason, "KeePassXC, which keeps the paired phones' keys, is not running - start it, "
                              "then pair again");
    EXPECT_THROW(store->remember(kOther), TrustStoreError);
    EXPECT_EQ(inFile(), 0u) << "a pairing meanwhile is not put where the next start would not look";

    // Long enough that the pause between the watch's own looks has grown past the wait below: the coming is
    // heard from the bus, not found at the next look.
    std::this_thread::sleep_for(8s);
    const int before = heard.load();
    ASSERT_TRUE(PrivateKeePassXC::startService());
    EXPECT_TRUE(eventually([&] { return heard.load() > before; }, 3s)) << "KeePassXC's coming was not heard";
    TrustStore::Reading reading;
    EXPECT_TRUE(eventually([&] {
        reading = store->read();
        return !reading.peers.empty() || reading.locked;
    })) << reading.problem.value_or("no problem");
    EXPECT_FALSE(store->serviceAway());
    // KeePassXC keeps an item another run made locked on its own until the user lets Velto read it.
    if (reading.peers.empty()) {
        EXPECT_TRUE(reading.locked) << reading.problem.value_or("no problem");
        EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "withheld, not absent";
        bool allowed = false;
        // Owner: this test, which joins it below.
        std::thread user([&] { allowed = desk.answer("Access Request"); });
        EXPECT_EQ(store->open().outcome, Outcome::open);
        user.join();
        EXPECT_TRUE(allowed);
        reading = store->read();
    }
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kPhone});
    EXPECT_NO_THROW(store->remember(kOther)) << "pairing works again";
    EXPECT_EQ(inFile(), 0u);
}

// The first login ever, KeePassXC after Velto: the phone paired before KeePassXC runs goes to the file
// store. It stands once KeePassXC runs, is found at the next start with KeePassXC, and moves into KeePassXC
// with the next pairing there; from then on KeePassXC's absence is "cannot tell".
TEST(KeePassXCLateStartTest, APhonePairedBeforeKeePassXCRunsIsFoundAtTheNextStartWithIt) {
    VELTO_BESIDE_KEEPASSXC(.startLater = true);
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const auto first = makeSystemTrustStore(kService);
    EXPECT_EQ(first->backend(), KeychainTrustStore::Backend::legacyFile);
    EXPECT_NO_THROW(first->remember(kPhone));
    EXPECT_EQ(inFile(), 1u);

    ASSERT_TRUE(PrivateKeePassXC::startService());
    TrustStore::Reading reading;
    EXPECT_TRUE(eventually([&] {
        return (reading = first->read()).peers == std::vector<PairedPeer>{kPhone};
    })) << reading.problem.value_or("no problem");

    const auto next = makeSystemTrustStore(kService);
    EXPECT_EQ(next->backend(), KeychainTrustStore::Backend::dataProtection);
    reading = next->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kPhone});
    EXPECT_TRUE(next->peer(kPhone.deviceID).isFound());

    EXPECT_NO_THROW(next->remember(kOther));
    EXPECT_EQ(inFile(), 0u) << "the file's phone moved into KeePassXC";
    SecretServiceStore keyring;
    const auto kept = keyring.list(kService);
    ASSERT_TRUE(kept.isFound());
    EXPECT_EQ(kept->size(), 2u);
    reading = next->read();
    EXPECT_EQ(reading.peers.size(), 2u);
    EXPECT_EQ(reading.problem, std::nullopt);

    ASSERT_TRUE(PrivateKeePassXC::stopService());
    const auto later = makeSystemTrustStore(kService);
    EXPECT_TRUE(later->serviceAway());
    EXPECT_TRUE(later->peer(kPhone.deviceID).isUnknown()) << "never told it is not paired";
    EXPECT_EQ(desk.shown("Access Request") + desk.shown("Unlock Database"), 0) << "nobody was asked";
}

} // namespace
} // namespace velto
