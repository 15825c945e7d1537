// GNOME Keyring started by hand after Velto (on a bus where nothing starts it on demand), stopped and
// started again: the same path as KeePassXC's at a login that starts Velto first.

#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServiceAccess.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateBusTest.h"
#include "tests/support/TestProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "com.velto.test";
constexpr const char* kPassword = "velto-test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(32, 1)};
const PairedPeer kEarlier{{1, 3}, "Earlier", SecretBytes(32, 3)};

template <typename F> bool eventually(F ready, std::chrono::seconds limit = 20s) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

// GNOME Keyring's daemon, its login keyring made (or unlocked) with the test's password; stopped with the
// object.
class Daemon {
public:
    Daemon() {
        const std::string program = test::findProgram("gnome-keyring-daemon");
        if (program.empty()) return;
        const char* home = std::getenv("HOME");
        const std::string folder = home ? home : "/tmp";
        // From a file, so that the daemon is the process started, and its stop stops it.
        std::ofstream(folder + "/keyring-password") << kPassword;
        pid_ = test::startProcess({"/bin/sh", "-c",
                                   "exec \"$0\" --foreground --unlock --components=secrets < \"$1\"", program,
                                   folder + "/keyring-password"},
                                  folder + "/gnome-keyring.log");
        if (pid_ > 0 && !eventually([] { return SecretServiceAccess::serviceOnBus(); }))
            test::stopProcess(pid_);
    }
    ~Daemon() { stop(); }
    bool running() const { return pid_ > 0; }
    void stop() {
        test::stopProcess(pid_);
        eventually([] { return !SecretServiceAccess::serviceOnBus(); });
    }

private:
    pid_t pid_ = -1;
};

std::size_t inFile() {
    const auto items = FileSecretStore(FileSecretStore::defaultFolder()).list(kService);
    return items.isFound() ? items->size() : 999;
}

std::vector<PairedPeer> sorted(std::vector<PairedPeer> peers) {
    std::sort(peers.begin(), peers.end(),
              [](const auto& a, const auto& b) { return a.deviceID.low < b.deviceID.low; });
    return peers;
}

TEST(GnomeKeyringLateStartTest, PhonesWaitForTheDaemonAndNoneIsLostWhenItComesOrGoes) {
    VELTO_ON_PRIVATE_BUS();
    if (test::findProgram("gnome-keyring-daemon").empty()) GTEST_SKIP() << "gnome-keyring-daemon is missing";
    // No keyring service yet, and none ever seen: a pairing goes to the file.
    const auto first = makeSystemTrustStore(kService);
    EXPECT_EQ(first->backend(), KeychainTrustStore::Backend::legacyFile);
    first->remember(kEarlier);
    {
        Daemon daemon;
        ASSERT_TRUE(daemon.running());
        EXPECT_TRUE(eventually([&] { return first->read().peers == std::vector<PairedPeer>{kEarlier}; }));
        // The next start, the daemon running: the file's phone is found, and moves with the next pairing.
        const auto next = makeSystemTrustStore(kService);
        EXPECT_EQ(next->backend(), KeychainTrustStore::Backend::dataProtection);
        EXPECT_TRUE(next->peer(kEarlier.deviceID).isFound());
        next->remember(kPhone);
        EXPECT_EQ(inFile(), 0u);
        EXPECT_EQ(sorted(next->read().peers), (std::vector<PairedPeer>{kPhone, kEarlier}));
    }

    // Started before the daemon, once the daemon has kept the phones: cannot tell, naming it.
    // Outlives the store, whose watch calls the observer until the store goes.
    std::atomic<int> heard{0};
    const auto store = makeSystemTrustStore(kService);
    store->setAccessObserver([&heard] { ++heard; });
    EXPECT_TRUE(store->serviceAway());
    const auto away = store->read();
    ASSERT_TRUE(away.problem);
    EXPECT_NE(away.problem->find("start GNOME Keyring"), std::string::npos) << *away.problem;
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "never told it is not paired";
    EXPECT_THROW(store->remember(PairedPeer{{1, 4}, "New", SecretBytes(32, 4)}), TrustStoreError);
    EXPECT_EQ(inFile(), 0u);

    Daemon again;
    ASSERT_TRUE(again.running());
    EXPECT_TRUE(eventually([&] { return heard.load() > 0; })) << "the daemon's coming was not heard";
    TrustStore::Reading reading;
    EXPECT_TRUE(eventually([&] { return (reading = store->read()).peers.size() == 2; }))
        << reading.problem.value_or("no problem");
    EXPECT_EQ(sorted(reading.peers), (std::vector<PairedPeer>{kPhone, kEarlier}));
}

} // namespace
} // namespace velto
