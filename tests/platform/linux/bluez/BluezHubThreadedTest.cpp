// End to end over the fake BlueZ: a phone's central finds the hub's GATT server, seals the link, pairs in an
// open window and streams a pointer frame into the session.

#include "VeltoBLE/BLEAcceptor.h"
#include "VeltoBLE/BLEDialer.h"
#include "platform/linux/bluez/BluezCentralRadio.h"
#include "platform/linux/bluez/BluezServerFactory.h"
#include "security/PairingKeys.h"
#include "tests/platform/linux/bluez/BluezTestbed.h"
#include "tests/support/HubHarness.h"
#include "tests/support/SimulatedPhone.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::eventually;

const IdempotencyKey kAliceID{0xA11CE000, 7};

struct BluezHubThreaded : test::BluezTestbed {
    void SetUp() override {
        BluezTestbed::SetUp();
        if (IsSkipped()) return;
        h.clockTimestamps = true;
        // As the desktop makes it, on a bus of its own; the fake's desktop adapter is the first.
        h.bluetoothFactory = std::make_shared<BluezServerFactory>(network.get_executor(), bus.address());
        h.bluetoothAcceptor = std::make_shared<BLEAcceptor>(h.clock);
        h.defaults->set("com.velto.mac.linkPreference", int(uint8_t(LinkPreference::bluetooth)));
        phone = BluezCentralRadio::make(bluez, test::FakeBluez::phoneAdapter);
    }
    void releaseRadios() override {
        if (h.hub) {
            h.hub->stop();
            h.run();
            h.hub.reset();
            h.run();
        }
        h.bluetoothFactory.reset();
        phone.reset();
    }
    // Runs the hub's and the phone's executor until `done`, the radios working on the network thread.
    template <typename Predicate> bool until(Predicate done) {
        return eventually([&] {
            h.run();
            return done();
        });
    }

    test::HubHarness h;
    std::shared_ptr<BluezCentralRadio> phone;
};

TEST_F(BluezHubThreaded, APhonesCentralPairsOverTheSealedLinkAndStreamsAPointerFrame) {
    auto& hub = h.started();
    ASSERT_TRUE(fake->waitForAdvertisement()) << "the hub's server never advertised";
    fake->addPeripheral("D0:D0:D0:D0:D0:01", hub.displayName(), "F0:F0:F0:F0:F0:01");

    hub.beginPairing();
    h.run();
    auto alice = std::make_shared<test::SimulatedPhone>(kAliceID, "Alice's phone", hub.deviceID());
    alice->secret = *hub.pairingSecret();
    const auto pairingKey = PairingKeys::derivePSK(*alice->secret, hub.deviceID(), IdempotencyKey::zero());

    auto sealed = test::spawnProbe(h.vt.io, BLEDialer::dial(phone, h.vt.clock, hub.deviceID(), kAliceID,
                                                            pairingKey, 30s, [](std::string) {}));
    ASSERT_TRUE(until([&] { return sealed->finished; }));
    ASSERT_TRUE(sealed->succeeded());
    EXPECT_EQ((*sealed->value)->path().remoteAddress, hub.displayName());

    alice->startOver(h.vt.io, *sealed->value);
    ASSERT_TRUE(until([&] { return alice->outcome != test::SimulatedPhone::Outcome::pending; }));
    EXPECT_EQ(alice->outcome, test::SimulatedPhone::Outcome::paired);
    ASSERT_TRUE(until([&] { return hub.activePeerID() == kAliceID; }));
    ASSERT_TRUE(hub.linkPath());
    EXPECT_EQ(hub.linkPath()->medium, LinkMedium::bluetooth);

    alice->post(h.vt.io, PointerFrame{1, {{1000, 5, 10}}, {}, {}, {}});
    EXPECT_TRUE(
        until([&] { return hub.activeSession() && hub.activeSession()->snapshot().framesSeen == 1; }));
    const auto lines = h.logTexts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "bluetooth: peer connected - sealing the link"),
              lines.end());

    // The phone's goodbye ends the session; the radio link goes with it.
    alice->post(h.vt.io, Goodbye{});
    EXPECT_TRUE(until([&] { return hub.activeSession() == nullptr; }));
    // The phone lets go of the radio link too; its central disconnects.
    test::spawnProbe(h.vt.io, (*sealed->value)->close());
    EXPECT_TRUE(until([&] { return alice->linkEnded; }));
}

} // namespace
} // namespace velto
