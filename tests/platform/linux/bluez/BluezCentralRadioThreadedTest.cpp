// The central dialer on the BlueZ central radio (the phone's adapter of the fake), reaching the desktop's
// GATT server on the BlueZ peripheral radio through the fake's air.

#include "VeltoBLE/BLECentralDialer.h"
#include "VeltoBLE/BLEPeripheralServer.h"
#include "platform/linux/bluez/BluezCentralRadio.h"
#include "platform/linux/bluez/BluezPeripheralRadio.h"
#include "tests/platform/linux/bluez/BluezTestbed.h"

#include <mutex>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using test::eventually;
using test::ready;

// Puts both ends of a link on one fake BlueZ: SetUp starts the desktop's server on one adapter and
// makes the phone's central radio on the other, and the tests dial between them. Calls are spawned
// and then awaited with ready, while log() gathers the dialer's lines for the checks.
struct BluezAirThreaded : test::BluezTestbed {
    void SetUp() override {
        BluezTestbed::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before anything is built on bluez.
        if (IsSkipped()) return;
        desktop = std::make_shared<BluezPeripheralRadio>(bluez, test::FakeBluez::desktopAdapter);
        server = BLEPeripheralServer::make(identity, desktop, network.get_executor(), clock);
        server->start();
        ASSERT_TRUE(fake->waitForAdvertisement()) << "never advertised";
        fake->addPeripheral("D0:D0:D0:D0:D0:01", "Studio", "F0:F0:F0:F0:F0:01");
        phone = BluezCentralRadio::make(bluez, test::FakeBluez::phoneAdapter);
    }
    // The server is null when SetUp returned early, hence the check. It is stopped and dropped
    // before the desktop radio it was made with.
    void releaseRadios() override {
        if (server) server->stop();
        server.reset();
        desktop.reset();
        phone.reset();
    }
    // The callback keeps a bare this, so the fixture must outlive every dialer given it. The lock
    // lets lines arrive on another thread while the test reads them.
    BLECentralDialer::Log log() {
        return [this](std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        };
    }
    // Returns a copy, so callers compare and search without holding the mutex.
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool hasLogged(const std::string& line) {
        const auto all = logged();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    const BLEIdentity identity{{0xAB, 0xCD}, "Studio"};
    std::shared_ptr<BluezPeripheralRadio> desktop;
    std::shared_ptr<BLEPeripheralServer> server;
    std::shared_ptr<BluezCentralRadio> phone;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(BluezAirThreaded, ThePhoneFindsItsDesktopAndBothLanesCarryBothWays) {
    // Spawned before the dial and awaited after it, so the desktop is already waiting for a link
    // when the phone connects.
    auto desk = spawn(server->nextLink());
    auto dialled = spawn(BLECentralDialer::establish(phone, identity.deviceID, log()));
    ASSERT_TRUE(ready(dialled));
    auto phoneLink = dialled.get().value.value_or(nullptr);
    ASSERT_TRUE(phoneLink);
    ASSERT_TRUE(ready(desk));
    auto deskLink = desk.get().value.value_or(nullptr);
    ASSERT_TRUE(deskLink);
    EXPECT_EQ(phoneLink->peerName(), "Studio");
    EXPECT_EQ(fake->phoneFilter(), std::vector<std::string>{bluezUUID(BLESpec::serviceUUID())});
    EXPECT_FALSE(fake->phoneDiscovering());
    // The whole list is compared, so an extra, missing or reordered line fails too.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "ble: radio on - scanning", "ble: found a Velto peripheral - connecting",
                            "ble: connected - walking the service", "ble: reading the peripheral's identity",
                            "ble: identity matched - subscribing both channels",
                            "ble: both channels subscribed - link up"}));

    Bytes payload(700);
    // The bytes wrap at 256: index 255 holds 255, index 256 holds 0 and the last, 699, holds 187.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i);
    struct Case {
        std::shared_ptr<Transport> from;
        std::shared_ptr<Transport> to;
        Datagram datagram;
    };
    const std::vector<Case> cases{
        {phoneLink, deskLink, Datagram(Channel::reliable, payload)},
        {deskLink, phoneLink, Datagram(Channel::reliable, payload)},
        {phoneLink, deskLink, Datagram(Channel::unreliable, {1, 2, 3})},
        {deskLink, phoneLink, Datagram(Channel::unreliable, {4, 5, 6})},
    };
    // Send and receive are both started before either is awaited, so neither has to finish first.
    // Each datagram arrives before the next case begins.
    for (const auto& c : cases) {
        auto sent = spawn(c.from->sendDatagram(c.datagram));
        auto got = spawn(c.to->receive());
        ASSERT_TRUE(ready(sent) && ready(got));
        EXPECT_TRUE(sent.get().value);
        EXPECT_EQ(got.get().value, c.datagram);
    }

    // The phone letting go disconnects it, which ends the desktop's link.
    auto closed = spawn(phoneLink->close());
    ASSERT_TRUE(ready(closed));
    EXPECT_TRUE(eventually([&] { return hasLogged("ble: disconnected - cleanly"); }));
    auto ended = spawn(deskLink->receive());
    ASSERT_TRUE(ready(ended));
    EXPECT_EQ(ended.get().failure, "closed");
}

TEST_F(BluezAirThreaded, ADesktopWithAnotherIdentifierIsDismissedAndACancelledDialEnds) {
    // Differs from the desktop's identifier only in the last byte, 0xCE against 0xCD.
    auto dialer = BLECentralDialer::make(phone, IdempotencyKey{0xAB, 0xCE}, log());
    auto dialling = spawn(dialer->run());
    EXPECT_TRUE(
        eventually([&] { return hasLogged("ble: identity did not match the Mac asked for - dismissing"); }));
    EXPECT_TRUE(eventually([&] { return fake->phoneDiscovering(); })) << "scanning again";
    dialer->cancel();
    ASSERT_TRUE(ready(dialling));
    // A cancelled run ends with a failure, not with an empty success.
    EXPECT_EQ(dialling.get().failure, "linkDied");
    // Polled, since the scan may stop a little after the run has ended.
    EXPECT_TRUE(eventually([&] { return !fake->phoneDiscovering(); }));
}

TEST_F(BluezAirThreaded, AnAdapterThatIsNotThereIsUnsupported) {
    auto missing = BluezCentralRadio::make(bluez, "/org/bluez/hci7");
    auto dialled = spawn(BLECentralDialer::establish(missing, identity.deviceID, log()));
    ASSERT_TRUE(ready(dialled));
    EXPECT_EQ(dialled.get().failure, "unsupported");
    EXPECT_EQ(logged(), std::vector<std::string>{"ble: unsupported"});
    missing.reset();
}

} // namespace
} // namespace velto
