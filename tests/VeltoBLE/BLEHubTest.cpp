// The hub serving a phone over Bluetooth LE: the GATT server on a fake radio, the real acceptor, and a
// phone that subscribes, seals the link, pairs and streams, all on the virtual clock.

#include "VeltoBLE/BLEAcceptor.h"
#include "VeltoBLE/BLEIdentity.h"
#include "VeltoBLE/BLEPeripheralFactory.h"
#include "VeltoBLE/BLERawLink.h"
#include "VeltoMacKit/hub/PeerAdmission.h"
#include "security/PairingKeys.h"
#include "tests/support/FakePeripheralRadio.h"
#include "tests/support/HubHarness.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const IdempotencyKey kAliceID{0xA11CE000, 1};

// A phone as a central of the fake radio: its writes reach the server, the server's notifications reach it.
struct RadioCentral {
    RadioCentral(std::shared_ptr<test::FakePeripheralManager> m, GattCentral c)
        : manager(std::move(m))
        , central(std::move(c)) {
        BLERawLink::Plumbing plumbing;
        plumbing.sendReliable = [manager = manager, central = central](Bytes bytes) -> asio::awaitable<void> {
            for (std::size_t at = 0; at < bytes.size(); at += 100) {
                const auto from = bytes.begin() + std::ptrdiff_t(at);
                Bytes chunk(from, from + std::ptrdiff_t(std::min<std::size_t>(100, bytes.size() - at)));
                manager->write({{central, BLESpec::reliableUUID(), std::move(chunk)}});
            }
            co_return;
        };
        plumbing.sendUnreliable = [manager = manager, central = central](Bytes bytes) {
            manager->write({{central, BLESpec::unreliableUUID(), std::move(bytes)}});
        };
        plumbing.end = [](bool) {};
        link = std::make_shared<BLERawLink>("Studio", std::move(plumbing));
        manager->onNotify = [weak = std::weak_ptr<BLERawLink>(link),
                             id = central.identifier](const test::FakePeripheralManager::Notification& n) {
            auto l = weak.lock();
            if (!l || n.central != id) return;
            if (n.characteristic == BLESpec::reliableUUID())
                l->receiveReliable(n.value);
            else
                l->receiveUnreliable(n.value);
        };
        manager->subscribe(central, BLESpec::reliableUUID());
        manager->subscribe(central, BLESpec::unreliableUUID());
    }

    std::shared_ptr<test::FakePeripheralManager> manager;
    GattCentral central;
    std::shared_ptr<BLERawLink> link;
};

// A hub that prefers Bluetooth, its GATT server on a fake radio that is on and advertising.
struct BluetoothHub {
    BluetoothHub() {
        h.clockTimestamps = true;
        h.bluetoothFactory = std::make_shared<BLEPeripheralFactory>(radio, h.vt.io.get_executor(), h.clock);
        h.bluetoothAcceptor = std::make_shared<BLEAcceptor>(h.clock);
        h.defaults->set("com.velto.mac.linkPreference", int(uint8_t(LinkPreference::bluetooth)));
    }
    VeltoServer& started() {
        auto& hub = h.started();
        EXPECT_EQ(radio->managers.size(), 1u);
        manager = radio->latest();
        manager->setState(RadioState::poweredOn);
        h.run();
        manager->reportServiceAdded();
        h.run();
        EXPECT_TRUE(manager->advertising);
        return hub;
    }
    bool logged(const std::string& line) const {
        const auto lines = h.logTexts();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::HubHarness h;
    std::shared_ptr<test::FakePeripheralRadio> radio = std::make_shared<test::FakePeripheralRadio>();
    std::shared_ptr<test::FakePeripheralManager> manager;
};

TEST(BLEHubTest, APhonePairsOverTheRadioAndItsPointerFramesReachTheSession) {
    BluetoothHub b;
    auto& h = b.h;
    // A wireless route: the session starts with the cover on, as one over a socket does.
    h.defaults->set("com.velto.mac.dropoutCover.enabled", true);
    auto& hub = b.started();
    const auto& manager = b.manager;
    ASSERT_EQ(manager->services.size(), 1u);
    EXPECT_EQ(BLEIdentity::decode(*manager->services[0].characteristics[0].value),
              (BLEIdentity{hub.deviceID(), hub.displayName()}));

    hub.beginPairing();
    h.run();
    auto alice = std::make_shared<test::SimulatedPhone>(kAliceID, "Alice's phone", hub.deviceID());
    alice->secret = *hub.pairingSecret();

    RadioCentral phone(manager, {"/org/bluez/hci0/dev_00_11_22_33_44_55", 182});
    h.run();
    const auto pairingKey = PairingKeys::derivePSK(*alice->secret, hub.deviceID(), IdempotencyKey::zero());
    auto sealed = test::spawnProbe(h.vt.io, EncryptedTransport::dial(phone.link, pairingKey, alice->id));
    h.run();
    ASSERT_TRUE(sealed->succeeded());
    alice->startOver(h.vt.io, *sealed->value);
    h.run();
    EXPECT_EQ(alice->outcome, test::SimulatedPhone::Outcome::paired);
    EXPECT_EQ(hub.activePeerID(), kAliceID);
    ASSERT_TRUE(hub.linkPath());
    EXPECT_EQ(hub.linkPath()->medium, LinkMedium::bluetooth);
    EXPECT_EQ(hub.linkPath()->remoteAddress, "iPhone");
    ASSERT_TRUE(hub.activeSession());
    EXPECT_TRUE(hub.activeSession()->state().smoother.predictsThroughDropouts);

    alice->post(h.vt.io, PointerFrame{1, {{1000, 5, 10}}, {}, {}, {}});
    h.run();
    ASSERT_TRUE(hub.activeSession());
    EXPECT_EQ(hub.activeSession()->snapshot().framesSeen, 1);

    // The preference moving away withdraws the service and ends the link.
    hub.setLinkPreference(LinkPreference::wifi);
    h.run();
    EXPECT_FALSE(manager->advertising);
    EXPECT_TRUE(manager->services.empty());
    h.vt.advanceInSteps(1s, 100ms);
    EXPECT_EQ(hub.activeSession(), nullptr);
    // The radio would now tell the phone its peripheral is gone.
    phone.link->finishInbound();
    h.run();
}

TEST(BLEHubTest, ACentralThatFailsToSealOrIsNotAdmittedIsSentAwayThroughTheRadio) {
    struct Case {
        const char* name;
        std::function<void(BluetoothHub&, RadioCentral&)> act;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases{
        {"a garbled hello",
         [](BluetoothHub& b, RadioCentral& c) {
             test::spawnProbe(b.h.vt.io, c.link->sendDatagram(Datagram(Channel::reliable, Bytes(10, 0x50))));
             b.h.run();
         },
         "bluetooth: a link failed to prove itself - handshakeGarbled"},
        {"no hello within the sealing limit",
         [](BluetoothHub& b, RadioCentral&) { b.h.advance(BluetoothPresence::sealingLimit); },
         "bluetooth: a link failed to prove itself - timedOut"},
        {"sealed under another key, then silent",
         [](BluetoothHub& b, RadioCentral& c) {
             test::spawnProbe(b.h.vt.io,
                              EncryptedTransport::dial(
                                  c.link, SymmetricKey(std::span<const uint8_t>(Bytes(32, 7))), kAliceID));
             b.h.run();
             b.h.advance(PeerAdmission::handshakePacketLimit);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BluetoothHub b;
        auto& hub = b.started();
        hub.beginPairing();
        b.h.run();
        RadioCentral scanner(b.manager, {"/org/bluez/hci0/dev_00_11_22_33_44_66", 182});
        b.h.run();
        ASSERT_TRUE(b.logged("bluetooth: peer connected - sealing the link"));
        c.act(b, scanner);
        if (c.failure) EXPECT_TRUE(b.logged(*c.failure));
        EXPECT_FALSE(hub.activePeerID());
        EXPECT_EQ(b.manager->dismissed, std::vector<CentralID>{scanner.central.identifier});
        scanner.link->finishInbound();
        b.h.run();
    }
}

} // namespace
} // namespace velto
