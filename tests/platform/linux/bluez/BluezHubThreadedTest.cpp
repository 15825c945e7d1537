// End to end over the fake BlueZ: a phone's central finds the hub's GATT server, seals the link, pairs in an
// open window and streams a pointer frame into the session; a central that holds the radio without sealing
// is sent away; BlueZ missing, the system bus missing or breaking, is told in the hub log, and the server is
// published again when the system bus comes back.

#include "VeltoBLE/BLEAcceptor.h"
#include "VeltoBLE/BLEDialer.h"
#include "platform/linux/bluez/BluezCentralRadio.h"
#include "platform/linux/bluez/BluezServerFactory.h"
#include "platform/linux/dbus/SystemBusWatch.h"
#include "security/PairingKeys.h"
#include "tests/platform/linux/bluez/BluezTestbed.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/HubHarness.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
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
        h.bluetoothFactory =
            std::make_shared<BluezServerFactory>(network.get_executor(), clock, bus.address());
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
    template <typename Predicate>
    bool until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return eventually(
            [&] {
                h.run();
                return done();
            },
            limit);
    }
    long logged(const std::string& line) const {
        const auto lines = h.logTexts();
        return std::count(lines.begin(), lines.end(), line);
    }
    // Started and advertising, the phone's peripheral in the air, a pairing window open and Alice holding
    // its code.
    VeltoServer& pairing() {
        auto& hub = h.started();
        EXPECT_TRUE(fake->waitForAdvertisement()) << "the hub's server never advertised";
        openPairing(hub);
        return hub;
    }
    void openPairing(VeltoServer& hub) {
        fake->addPeripheral("D0:D0:D0:D0:D0:01", hub.displayName(), "F0:F0:F0:F0:F0:01");
        hub.beginPairing();
        h.run();
        alice = std::make_shared<test::SimulatedPhone>(kAliceID, "Alice's phone", hub.deviceID());
        alice->secret = *hub.pairingSecret();
    }
    // Alice's phone dials the hub and seals the link with the pairing key.
    std::shared_ptr<test::Probe<std::shared_ptr<BLESecureLink>>> dial(const VeltoServer& hub) {
        const auto key = PairingKeys::derivePSK(*alice->secret, hub.deviceID(), IdempotencyKey::zero());
        auto sealed = test::spawnProbe(h.vt.io, BLEDialer::dial(phone, h.vt.clock, hub.deviceID(), kAliceID,
                                                                key, 30s, [](std::string) {}));
        EXPECT_TRUE(until([&] { return sealed->finished; }));
        return sealed;
    }
    // Alice pairs over the sealed link and becomes the hub's live phone.
    void pairOver(VeltoServer& hub, const std::shared_ptr<BLESecureLink>& sealed) {
        alice->startOver(h.vt.io, sealed);
        ASSERT_TRUE(until([&] { return alice->outcome != test::SimulatedPhone::Outcome::pending; }));
        EXPECT_EQ(alice->outcome, test::SimulatedPhone::Outcome::paired);
        ASSERT_TRUE(until([&] { return hub.activePeerID() == kAliceID; }));
    }

    test::HubHarness h;
    std::shared_ptr<BluezCentralRadio> phone;
    std::shared_ptr<test::SimulatedPhone> alice;
};

TEST_F(BluezHubThreaded, APhonesCentralPairsOverTheSealedLinkAndStreamsAPointerFrame) {
    auto& hub = pairing();
    auto sealed = dial(hub);
    ASSERT_TRUE(sealed->succeeded());
    EXPECT_EQ((*sealed->value)->path().remoteAddress, hub.displayName());

    pairOver(hub, *sealed->value);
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

struct BluezHubModelsThreaded : BluezHubThreaded,
                                ::testing::WithParamInterface<test::FakeBluez::NotifyModel> {
    BluezHubModelsThreaded() { notifyModel = GetParam(); }
};

TEST_P(BluezHubModelsThreaded, ACentralThatNeverSealsIsDisconnectedAndThePhoneIsServedAfterIt) {
    auto& hub = pairing();

    // A nearby scanner subscribes to both channels first, and says nothing.
    const std::string scanner = fake->addCentral("11:22:33:44:55:66");
    ASSERT_EQ(fake->subscribe(scanner, bluezUUID(BLESpec::reliableUUID())), std::nullopt);
    ASSERT_EQ(fake->subscribe(scanner, bluezUUID(BLESpec::unreliableUUID())), std::nullopt);
    ASSERT_TRUE(until([&] { return logged("bluetooth: peer connected - sealing the link") == 1; }));

    // While it holds the radio the phone's hello is refused, and its dial fails.
    EXPECT_FALSE(dial(hub)->succeeded());

    // The scanner never seals: at the limit it is disconnected through BlueZ.
    h.advance(BluetoothPresence::sealingLimit);
    EXPECT_EQ(logged("bluetooth: a link failed to prove itself - timedOut"), 1);
    // The fake counts the request before it lets the central go: wait for both.
    ASSERT_TRUE(until([&] { return fake->disconnectRequests(scanner) == 1 && !fake->connected(scanner); }))
        << fake->disconnectRequests(scanner) << " disconnect request(s), connected "
        << fake->connected(scanner);

    // The phone's next dial is served.
    auto sealed = dial(hub);
    ASSERT_TRUE(sealed->succeeded());
    pairOver(hub, *sealed->value);
    test::spawnProbe(h.vt.io, (*sealed->value)->close());
    EXPECT_TRUE(until([&] { return alice->linkEnded; }));
}

INSTANTIATE_TEST_SUITE_P(BlueZ, BluezHubModelsThreaded, test::acquiringModels(), test::modelName);

TEST_F(BluezHubThreaded, WithoutBlueZTheHubLogSaysSoOnce) {
    test::ScopedLogCapture logs;
    fake.reset();
    auto& hub = h.started();
    const std::string line = "Bluetooth LE unavailable: BlueZ is not running";
    ASSERT_TRUE(until([&] { return logged(line) == 1; }));
    EXPECT_EQ(hub.bluetoothUnavailable(), "BlueZ is not running") << "what the panel shows";
    // The next server finds the same: nothing more is said.
    hub.restart();
    ASSERT_TRUE(until(
        [&] {
            const auto ble = logs->texts("ble");
            return std::count(ble.begin(), ble.end(),
                              "peripheral: Bluetooth LE unavailable - BlueZ is not running") >= 2;
        },
        20s))
        << ::testing::PrintToString(h.logTexts());
    // Its report reaches the hub a moment after its own line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.run();
    EXPECT_EQ(logged(line), 1);
    const auto ble = logs->texts("ble");
    EXPECT_EQ(std::count(ble.begin(), ble.end(), "peripheral: Bluetooth is off"), 0);
    EXPECT_EQ(hub.bluetoothUnavailable(), "BlueZ is not running") << "the next server found the same";

    // Off the Bluetooth path there is nothing to say.
    hub.setLinkPreference(LinkPreference::automatic);
    h.run();
    EXPECT_EQ(hub.bluetoothUnavailable(), std::nullopt);
}

// Containers and some minimal sessions have no system bus: there is no server to say why, so the hub says it
// for the factory, once, and again only when Bluetooth is chosen again.
TEST_F(BluezHubThreaded, WithoutASystemBusTheHubLogAndThePanelSaySo) {
    test::ScopedTemporaryDirectory temp;
    const test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string());
    h.bluetoothFactory = std::make_shared<BluezServerFactory>(network.get_executor(), clock);
    auto& hub = h.started();
    const std::string reason = "the system bus cannot be reached";
    const std::string line = "Bluetooth LE unavailable: " + reason;
    EXPECT_EQ(logged(line), 1) << ::testing::PrintToString(h.logTexts());
    EXPECT_EQ(hub.bluetoothUnavailable(), reason) << "what the panel shows";
    EXPECT_FALSE(hub.bleServer());

    // Every start asks again, and says nothing new while nothing has changed.
    hub.restart();
    h.run();
    EXPECT_EQ(logged(line), 1);
    EXPECT_EQ(hub.bluetoothUnavailable(), reason);

    hub.setLinkPreference(LinkPreference::automatic);
    h.run();
    EXPECT_EQ(hub.bluetoothUnavailable(), std::nullopt);
    hub.setLinkPreference(LinkPreference::bluetooth);
    h.run();
    EXPECT_EQ(logged(line), 2) << "chosen again, said again";
    EXPECT_EQ(hub.bluetoothUnavailable(), reason);
}

TEST_F(BluezHubThreaded, AfterTheSystemBusBreaksTheNextStartConnectsAgain) {
    auto& hub = h.started();
    ASSERT_TRUE(fake->waitForAdvertisement()) << "the hub's server never advertised";
    fake.reset();
    bus.restart();
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    fake = std::make_unique<test::FakeBluez>(bus.address(), notifyModel);
    ASSERT_TRUE(until(
        [&] { return logged("Bluetooth LE unavailable: the connection to the system bus broke") == 1; }));

    // Opening the bus again and publishing take a few round trips to the new bus.
    hub.restart();
    EXPECT_TRUE(until([&] { return fake->advertisement().has_value(); }, 20s))
        << "the next start did not reach BlueZ";
}

// The system bus killed and a new one started at the same address, twice, with Bluetooth chosen: each time
// the loss and the return are said once, BlueZ on the new bus gets the application and the advertisement once
// each without Bluetooth being chosen again, the server before is let go, and a phone pairs over the last.
TEST_F(BluezHubThreaded, WhenTheSystemBusComesBackTheServerIsPublishedAgain) {
    struct Watch {
        explicit Watch(const std::string& address) {
            SystemBusWatch::Options options;
            options.address = address;
            options.firstLook = 20ms;
            options.longestPause = 200ms;
            options.say = [this](const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            };
            watch = std::make_shared<SystemBusWatch>(std::move(options));
            SystemBusWatch::setProcessWatch(watch);
        }
        ~Watch() {
            SystemBusWatch::setProcessWatch(nullptr);
            watch->stop();
        }
        long said(const std::string& line) {
            std::lock_guard lock(mutex);
            return std::count(lines.begin(), lines.end(), line);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
        std::shared_ptr<SystemBusWatch> watch;
    } watch(bus.address());
    // The factory finds the process's watch when it is made, as the desktop's does.
    h.bluetoothFactory = std::make_shared<BluezServerFactory>(network.get_executor(), clock, bus.address());
    auto& hub = h.started();
    ASSERT_TRUE(fake->waitForAdvertisement()) << "the hub's server never advertised";

    const std::string lost = "Bluetooth LE unavailable: the connection to the system bus broke";
    const std::string back = "bluetooth: the system bus is back - publishing to BlueZ again";
    for (long round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::weak_ptr<BluetoothServerSeam> before = hub.bleServer();
        // The bus killed under everyone on it; BlueZ ends with it.
        bus.stop();
        fake.reset();
        ASSERT_TRUE(until([&] { return logged(lost) == round; }, 10s))
            << ::testing::PrintToString(h.logTexts());
        EXPECT_EQ(hub.bluetoothUnavailable(), "the connection to the system bus broke")
            << "what the panel shows";
        bus.start();
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        fake = std::make_unique<test::FakeBluez>(bus.address(), notifyModel);
        ASSERT_TRUE(
            until([&] { return fake->advertisement() && fake->applicationRegistrations() == 1; }, 20s))
            << "not published again\n"
            << ::testing::PrintToString(h.logTexts());
        EXPECT_TRUE(until([&] { return before.expired(); })) << "the server before is still held";
        EXPECT_EQ(fake->advertisementRegistrations(), 1);
        EXPECT_EQ(fake->applicationRegistrations(), 1);
        EXPECT_EQ(logged(back), round);
        EXPECT_EQ(logged(lost), round);
        // The bus let go of BlueZ's name as it stopped: that is not BlueZ going.
        EXPECT_EQ(logged("Bluetooth LE unavailable: BlueZ is not running"), 0);
        EXPECT_EQ(hub.bluetoothUnavailable(), std::nullopt);
        EXPECT_EQ(watch.said(SystemBusWatch::backLine()), round);
    }

    // The phone, on a connection of its own to the new bus, pairs over the server published again.
    phone = BluezCentralRadio::make(BluezBus::open(network.get_executor(), bus.address()),
                                    test::FakeBluez::phoneAdapter);
    openPairing(hub);
    auto sealed = dial(hub);
    ASSERT_TRUE(sealed->succeeded());
    pairOver(hub, *sealed->value);
    test::spawnProbe(h.vt.io, (*sealed->value)->close());
    EXPECT_TRUE(until([&] { return alice->linkEnded; }));
}

} // namespace
} // namespace velto
