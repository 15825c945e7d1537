// A keyring service that kept the paired phones and is not running when the hub starts (KeePassXC, which
// nothing starts on demand, starting after Velto at a login): its phones are turned away, never told they
// are unknown, the log and the health lines say which service to start, and once it comes they connect
// without a restart.

#include "security/KeychainTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/HubHarness.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::HubHarness;

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(VeltoServerLateKeyringTest, PhonesKeptByAServiceThatIsNotRunningWaitForItAndConnectOnceItRuns) {
    HubHarness h;
    auto keyring = std::make_shared<test::FakeSecretStore>();
    keyring->setPresent(true);
    const auto file = std::make_shared<test::FakeSecretStore>();
    const auto named = [] { return std::optional<std::string>("KeePassXC"); };
    const auto phone = HubHarness::peer(1, "Pixel");
    // An earlier run kept the phone in the keyring while its service ran.
    KeychainTrustStore("com.velto.pairedPeers", keyring, file, named).remember(phone);
    keyring->setAnswering(false);
    keyring->setPresent(false);

    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring, file, named);
    auto& hub = h.make();
    hub.start();
    h.run();
    const std::string away = "the keyring service is not running - start KeePassXC, which keeps the paired "
                             "phones' keys: they are read as soon as it runs";
    auto lines = h.newLogTexts();
    EXPECT_TRUE(has(lines, "keys: the keychain - its service is not running now; the phones it keeps wait "
                           "for it"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "keys UNREADABLE: " + away));
    EXPECT_TRUE(has(lines, "starting without the paired phones - they cannot be read yet"));
    EXPECT_FALSE(has(lines, "keys: the keychain - no keyring service runs, so they are not encrypted"));
    EXPECT_EQ(hub.keys().problem(), away);
    EXPECT_FALSE(hub.keys().locked()) << "nothing to unlock";
    EXPECT_TRUE(has(hub.health(), "Keys: in the keychain, whose service is not running"));
    EXPECT_TRUE(has(hub.health(), NetworkPresence::unreadableKeysLine(away)));
    EXPECT_FALSE(has(hub.health(), std::string(NetworkPresence::unencryptedKeysLine)));
    ASSERT_EQ(h.listeners.scopes.size(), 1u);
    EXPECT_TRUE(h.listeners.scopes[0].keysWithheld()) << "a phone not read is turned away, not told unknown";
    EXPECT_EQ(h.listener()->advertisements.back().availability, MacAvailability::notAccepting);

    // The service comes: heard, read, and the phone's key taken up with no restart of the program.
    keyring->setAnswering(true);
    keyring->setPresent(true);
    h.run();
    EXPECT_EQ(hub.pairedDevices(), std::vector<PairedPeer>{phone});
    EXPECT_EQ(hub.keys().problem(), std::nullopt);
    ASSERT_EQ(h.listeners.scopes.size(), 2u);
    const auto keys = h.listeners.scopes[1].psks();
    EXPECT_NE(std::find(keys.begin(), keys.end(), PairingKeys::linkKey(phone.key())), keys.end());
    EXPECT_FALSE(h.listeners.scopes[1].keysWithheld());
    lines = h.newLogTexts();
    EXPECT_TRUE(has(lines, "keys: the keychain can be read again")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "keys: the keychain"));
    EXPECT_TRUE(has(hub.health(), "Keys: in the keychain"));
}

} // namespace
} // namespace velto
