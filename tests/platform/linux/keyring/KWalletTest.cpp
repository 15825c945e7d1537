// A real kwalletd as Plasma users run it: without its crypto plugin (QCA's OpenSSL one) it opens no encrypted
// session and so can keep no pairing, and Pair... shows no code that could not be kept, saying what to
// install; restarted once the plugin is there, it is followed as its name changes hands, not after a pause,
// and Pair... then asks for the wallet's password and shows a code whose pairing is kept.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoMacKit/hub/PairedKeys.h"
#include "VeltoMacKit/hub/PairingWindow.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/PairingWindowHub.h"
#include "tests/support/PrivateKWallet.h"
#include "tests/support/VirtualTime.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::KWalletDesk;
using test::PrivateKWallet;
using testing::HasSubstr;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{9, 9}, "Phone", SecretBytes(PairedPeer::keyLength, 9)};

template <typename F> bool eventually(F ready, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

struct KeysHub final : test::RecordingHubPart<PairedKeys::Context> {
    void keysRead() override {}
};

// Pair... as the hub runs it: the window asks whether the keyring takes a pairing now, and has it opened
// (its dialog may ask the user) where it does not; the keyring's calls made where they are awaited.
struct PairingHub final : test::PairingWindowHub {
    PairingHub(TrustStore& store, PairedKeys& keys)
        : store(store)
        , keys(keys) {}
    bool keyringOpen() const override { return store.isOpen(); }
    uint64_t openKeyring(std::function<void(const SecretStore::Opening&)> done) override {
        return keys.open(std::move(done));
    }
    void withdrawKeyringOpen(uint64_t asker) override { keys.withdraw(asker); }
    TrustStore& store;
    PairedKeys& keys;
};

TEST(KWalletTest, WithoutItsCryptoPluginNoCodeIsOfferedAndItsRestartIsFollowed) {
    VELTO_BESIDE_KWALLET(.wallets = {PrivateKWallet::loginWallet}, .cryptoPlugin = false);
    KWalletDesk desk;
    ASSERT_TRUE(desk.isOpen());
    // Outlives the store, whose watch calls the observer until the store goes.
    std::atomic<int> heard{0};
    const auto store = makeSystemTrustStore(kService);
    store->setAccessObserver([&heard] { ++heard; });

    test::VirtualTime vt;
    KeysHub keysHub;
    PairedKeys keys{keysHub, HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")),
                    PairedKeys::Ports{store, {}, nullptr}};
    PairingHub hub{*store, keys};
    PairingWindow window(hub, HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")),
                         PairingWindow::Ports{store,
                                              std::shared_ptr<SleepClock>(std::shared_ptr<void>(), &vt.clock),
                                              std::make_shared<ManualTimestampSource>(1),
                                              {"velto"},
                                              {1, 1},
                                              Size2{1920, 1080}});
    window.renewPendingSecret();
    keys.reload();
    vt.runUntilIdle();

    // Pair...: no code, and the words say what to install; nothing was asked of the user.
    window.begin();
    vt.runUntilIdle();
    EXPECT_EQ(window.code(), std::nullopt) << "a code shown whose pairing cannot be kept";
    ASSERT_TRUE(window.notice());
    EXPECT_EQ(window.notice()->kind, PairingNotice::Kind::keyringUnavailable);
    EXPECT_THAT(window.notice()->detail, HasSubstr("install libqca-qt5-2-plugins, then restart kwalletd"));
    EXPECT_EQ(desk.shown(KWalletDesk::dialogTitle), 0);
    EXPECT_FALSE(store->isOpen());
    try {
        store->remember(kPhone);
        ADD_FAILURE() << "saved where it cannot be kept";
    } catch (const TrustStoreError& e) {
        EXPECT_THAT(e.reason(), HasSubstr("libqca-qt5-2-plugins"));
    }

    // Long enough that the pause between the watch's own looks has grown past the wait below: the restart is
    // heard from the bus, not found at the next look.
    std::this_thread::sleep_for(8s);
    const int before = heard.load();
    ASSERT_TRUE(KWalletDesk::restart(true));
    EXPECT_TRUE(eventually([&] { return heard.load() > before; }, 3s)) << "the restart was not followed";

    // Pair... again: the wallet, closed since the restart, is opened by its password in kwalletd's dialog,
    // and the code's pairing is kept.
    bool typed = false;
    // Owner: this test, which joins it below.
    std::thread user([&] { typed = desk.typePassword(); });
    window.begin();
    vt.runUntilIdle();
    user.join();
    EXPECT_TRUE(typed) << "no password dialog came up";
    EXPECT_TRUE(window.code()) << (window.notice() ? window.notice()->detail : "no notice");
    ASSERT_NO_THROW(store->remember(kPhone));
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kPhone});
    EXPECT_THAT(KWalletDesk::itemLabels(PrivateKWallet::loginWallet), testing::Contains(kPhone.displayName));

    window.quit();
    hub.anchor.reset();
    keysHub.anchor.reset();
    vt.runUntilIdle();
}

// A locked wallet that holds none of Velto's items (Work, beside the kdewallet the login opened): kwalletd
// tells which items a locked wallet holds without a dialog, so a phone that is not paired (one forgotten that
// knocks again) is not taken to be kept there, and nothing says Work keeps the phones locked away.
TEST(KWalletTest, AnEmptyLockedWalletIsNotTakenToHoldPhones) {
    VELTO_BESIDE_KWALLET(.wallets = {PrivateKWallet::loginWallet, "Work"});
    KWalletDesk desk;
    ASSERT_TRUE(desk.isOpen());
    ASSERT_TRUE(KWalletDesk::walletOpen(PrivateKWallet::loginWallet));
    ASSERT_FALSE(KWalletDesk::walletOpen("Work"));
    const auto store = makeSystemTrustStore(kService);
    ASSERT_NO_THROW(store->remember(kPhone));
    const PairedPeer forgotten{{8, 8}, "Forgotten", SecretBytes(PairedPeer::keyLength, 8)};

    auto reading = store->read();
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kPhone});
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_EQ(reading.othersUnknown, std::nullopt) << "the empty Work wallet taken to hold phones";
    EXPECT_TRUE(store->peer(forgotten.deviceID).isAbsent());
    // The forgotten phone is turned away all the same where a read could not tell: it shows no lock either.
    store->phoneTurnedAway();
    reading = store->read();
    EXPECT_EQ(reading.problem, std::nullopt);
    EXPECT_FALSE(reading.locked);
    EXPECT_EQ(desk.shown(KWalletDesk::dialogTitle), 0) << "a look asked for a wallet's password";
}

// A phone's item removed from the wallet behind Velto's back is said missing in KWallet's words: it has no
// group shared with the Secret Service, as a KeePassXC database has (on main the words named KeePassXC's).
TEST(KWalletTest, APhoneMissingFromTheWalletIsSaidInKWalletsWords) {
    VELTO_BESIDE_KWALLET();
    ASSERT_NO_THROW(makeSystemTrustStore(kService)->remember(kPhone));
    const std::string clear = std::string("secret-tool clear service ") + kService + " account " +
                              DeviceIDText::encode(kPhone.deviceID) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(clear.c_str()), 0);

    const auto reading = makeSystemTrustStore(kService)->read();
    ASSERT_TRUE(reading.problem) << "the phone missing is not said";
    EXPECT_THAT(*reading.problem, HasSubstr("move it back into the keyring (KWallet)"));
    EXPECT_THAT(*reading.problem, testing::Not(HasSubstr("KeePassXC")));
}

// A Plasma logout on Wayland: kwalletd exits as soon as the compositor goes, without writing its wallets,
// and it writes a change only some seconds after it is made. A pairing said kept a moment before is in the
// wallet's file all the same at the next login (on main the phone was unknown then); the writes, after it and
// after a forget's removal, leave the wallet open and ask the user nothing.
TEST(KWalletTest, APairingKeptJustBeforeALogoutIsThereAtTheNextLogin) {
    VELTO_BESIDE_KWALLET();
    KWalletDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const PairedPeer old{{8, 8}, "Old phone", SecretBytes(PairedPeer::keyLength, 8)};
    ASSERT_NO_THROW(makeSystemTrustStore(kService)->remember(old));
    ASSERT_TRUE(KWalletDesk::loginOnWayland());
    {
        const auto store = makeSystemTrustStore(kService);
        ASSERT_EQ(store->read().peers, std::vector<PairedPeer>{old});
        ASSERT_NO_THROW(store->remember(kPhone));
        ASSERT_NO_THROW(store->forget(old.deviceID));
        EXPECT_TRUE(KWalletDesk::walletOpen(PrivateKWallet::loginWallet)) << "the write closed the wallet";
        ASSERT_TRUE(KWalletDesk::compositorGone()) << "kwalletd did not end with the compositor";
    }
    ASSERT_TRUE(KWalletDesk::login());

    // The items' names and attributes are written at once (kwalletd keeps them beside the wallet), the
    // wallet itself is not: read back, the phone's key is what shows whether it was.
    EXPECT_EQ(makeSystemTrustStore(kService)->read().peers, std::vector<PairedPeer>{kPhone})
        << "the pairing kept was lost at the logout";
    EXPECT_EQ(desk.shown(KWalletDesk::dialogTitle), 0) << "the write asked for the wallet's password";
}

} // namespace
} // namespace velto
