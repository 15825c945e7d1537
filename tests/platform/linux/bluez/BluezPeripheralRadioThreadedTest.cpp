// The GATT server on the BlueZ peripheral radio, against the fake BlueZ on a private bus: publishing and
// advertising, a central that subscribes, writes and reads notifications, one central at a time, and the
// adapter's power.

#include "VeltoBLE/BLEPeripheralServer.h"
#include "platform/linux/bluez/BluezPeripheralRadio.h"
#include "tests/platform/linux/bluez/BluezTestbed.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/LinkChecks.h"

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using test::eventually;
using test::framed;
using test::ready;

const std::string kIdentity = bluezUUID(BLESpec::identityUUID());
const std::string kReliable = bluezUUID(BLESpec::reliableUUID());
const std::string kUnreliable = bluezUUID(BLESpec::unreliableUUID());

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct BluezPeripheralThreaded : test::BluezTestbed {
    void SetUp() override {
        BluezTestbed::SetUp();
        if (IsSkipped()) return;
        radio = std::make_shared<BluezPeripheralRadio>(bluez, test::FakeBluez::desktopAdapter);
        server = BLEPeripheralServer::make(identity, radio, network.get_executor(), clock);
        server->start();
        ASSERT_TRUE(fake->waitForAdvertisement()) << "never advertised";
    }
    void releaseRadios() override {
        if (server) server->stop();
        server.reset();
        radio.reset();
    }

    // A central on hci0 subscribed to both channels, and the link the server made for it.
    std::shared_ptr<Transport> connect(const std::string& central) {
        auto next = spawn(server->nextLink());
        EXPECT_EQ(fake->subscribe(central, kReliable), std::nullopt);
        EXPECT_EQ(fake->subscribe(central, kUnreliable), std::nullopt);
        EXPECT_TRUE(ready(next)) << "no link";
        return next.get().value.value_or(nullptr);
    }
    std::optional<Datagram> receive(const std::shared_ptr<Transport>& link) {
        auto got = spawn(link->receive());
        if (!ready(got)) return std::nullopt;
        return got.get().value;
    }
    bool endsWithClosed(const std::shared_ptr<Transport>& link) {
        auto got = spawn(link->receive());
        return ready(got) && got.get().failure == "closed";
    }
    // The reliable notifications the central reads until `bytes` have arrived.
    std::vector<Bytes> reliableNotifications(const std::string& central, std::size_t bytes) {
        std::vector<Bytes> out;
        std::size_t total = 0;
        for (int round = 0; round < 1000 && total < bytes; ++round) {
            auto more = fake->notifications(central, kReliable, 1);
            if (more.empty()) break;
            total += more[0].size();
            out.push_back(std::move(more[0]));
        }
        return out;
    }

    test::ScopedLogCapture logs;
    const BLEIdentity identity{{0x0102030405060708ull, 0x1112131415161718ull}, "Studio"};
    std::shared_ptr<BluezPeripheralRadio> radio;
    std::shared_ptr<BLEPeripheralServer> server;
};

TEST_F(BluezPeripheralThreaded, PublishesTheServiceAndItsAdvertisementAndAnswersIdentityReads) {
    const auto app = fake->application();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->serviceUUID, "f1e2d3c4-0001-4a5b-8c6d-7e8f90a1b2c3");
    ASSERT_EQ(app->characteristics.size(), 3u);
    EXPECT_EQ(app->characteristics.at(kIdentity).flags, std::vector<std::string>{"read"});
    EXPECT_FALSE(app->characteristics.at(kIdentity).offersAcquireNotify);
    EXPECT_EQ(app->characteristics.at(kReliable).flags, (std::vector<std::string>{"write", "notify"}));
    EXPECT_TRUE(app->characteristics.at(kReliable).offersAcquireNotify);
    EXPECT_EQ(app->characteristics.at(kUnreliable).flags,
              (std::vector<std::string>{"write-without-response", "notify"}));
    const auto ad = fake->advertisement();
    EXPECT_EQ(ad->type, "peripheral");
    EXPECT_EQ(ad->serviceUUIDs, std::vector<std::string>{app->serviceUUID});
    EXPECT_EQ(ad->localName, "Velto");
    EXPECT_TRUE(
        eventually([&] { return contains(logs->texts("ble"), "peripheral: advertising as Studio"); }));

    const std::string central = fake->addCentral("11:22:33:44:55:66");
    const Bytes value = identity.encoded();
    EXPECT_EQ(fake->read(central, kIdentity), (std::variant<Bytes, std::string>(value)));
    EXPECT_EQ(fake->read(central, kIdentity, 17),
              (std::variant<Bytes, std::string>(Bytes(value.begin() + 17, value.end()))));
    EXPECT_EQ(fake->read(central, kIdentity, 200),
              (std::variant<Bytes, std::string>("org.bluez.Error.InvalidOffset")));
    EXPECT_EQ(fake->read(central, kReliable),
              (std::variant<Bytes, std::string>("org.bluez.Error.NotPermitted")));
}

TEST_F(BluezPeripheralThreaded, ASubscribedCentralsWritesReachTheLinkAndTheLinksSendsReachItAsNotifications) {
    const std::string central = fake->addCentral("11:22:33:44:55:66");
    auto link = connect(central);
    ASSERT_TRUE(link);
    EXPECT_EQ(dynamic_cast<PathReporting&>(*link).path().remoteAddress, "iPhone");

    // Writes: the reliable lane is a framed stream across writes; each write without response is a datagram.
    const Bytes frame = framed({'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(fake->write(central, kReliable, Bytes(frame.begin(), frame.begin() + 3), true), std::nullopt);
    EXPECT_EQ(fake->write(central, kReliable, Bytes(frame.begin() + 3, frame.end()), true), std::nullopt);
    EXPECT_EQ(receive(link), Datagram(Channel::reliable, {'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(fake->write(central, kUnreliable, {7, 7}, false), std::nullopt);
    EXPECT_EQ(receive(link), Datagram(Channel::unreliable, {7, 7}));

    // Notifications: sized to the central's MTU (185, so 182 bytes).
    const Bytes payload(396, 0x42);
    auto sent = spawn(link->sendDatagram(Datagram(Channel::reliable, payload)));
    ASSERT_TRUE(ready(sent));
    EXPECT_TRUE(sent.get().value);
    const auto chunks = reliableNotifications(central, 400);
    EXPECT_EQ(test::sizesOf(chunks), (std::vector<std::size_t>{182, 182, 36}));
    EXPECT_EQ(test::joined(chunks), framed(payload));
    auto datagram = spawn(link->sendDatagram(Datagram(Channel::unreliable, {1, 2, 3})));
    ASSERT_TRUE(ready(datagram));
    EXPECT_EQ(fake->notifications(central, kUnreliable, 1), (std::vector<Bytes>{{1, 2, 3}}));
}

TEST_F(BluezPeripheralThreaded, AReliableSendWaitsForRoomInTheNotificationSocket) {
    const std::string central = fake->addCentral("11:22:33:44:55:66");
    auto link = connect(central);
    ASSERT_TRUE(link);
    // Far more than the socket holds: the send goes on only as the central reads.
    Bytes payload(30000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7);
    auto sent = spawn(link->sendDatagram(Datagram(Channel::reliable, payload)));
    const auto chunks = reliableNotifications(central, payload.size() + 4);
    ASSERT_TRUE(ready(sent));
    EXPECT_TRUE(sent.get().value);
    EXPECT_EQ(test::joined(chunks), framed(payload));
}

TEST_F(BluezPeripheralThreaded, ASecondCentralIsRefusedUntilTheServedOneHasGone) {
    const std::string first = fake->addCentral("11:22:33:44:55:66");
    const std::string second = fake->addCentral("11:22:33:44:55:77");
    auto link = connect(first);
    ASSERT_TRUE(link);

    EXPECT_EQ(fake->subscribe(second, kReliable), "org.bluez.Error.Failed");
    EXPECT_EQ(fake->write(second, kReliable, framed({1}), true), "org.bluez.Error.NotPermitted");
    EXPECT_EQ(fake->write(second, kUnreliable, {1}, false), "org.bluez.Error.NotPermitted");
    const auto refusals = logs->texts("ble");
    EXPECT_EQ(
        std::count(refusals.begin(), refusals.end(),
                   "peripheral: refused a second central - BlueZ notifies every subscriber alike, so one "
                   "central is served at a time"),
        1);
    // The served central is untouched.
    EXPECT_EQ(fake->write(first, kUnreliable, {9}, false), std::nullopt);
    EXPECT_EQ(receive(link), Datagram(Channel::unreliable, {9}));

    // Unsubscribing from one channel ends its link; from both, it frees the radio for the other.
    fake->unsubscribe(first, kUnreliable);
    EXPECT_TRUE(endsWithClosed(link));
    EXPECT_EQ(fake->subscribe(second, kReliable), "org.bluez.Error.Failed");
    fake->unsubscribe(first, kReliable);
    // The radio hears of the closed notification socket on its own thread: the second central gets in once
    // it has.
    auto next = spawn(server->nextLink());
    ASSERT_TRUE(eventually([&] { return fake->subscribe(second, kReliable) == std::nullopt; }));
    EXPECT_EQ(fake->subscribe(second, kUnreliable), std::nullopt);
    ASSERT_TRUE(ready(next)) << "no link";
    auto other = next.get().value.value_or(nullptr);
    ASSERT_TRUE(other);
    EXPECT_EQ(fake->write(second, kUnreliable, {5}, false), std::nullopt);
    EXPECT_EQ(receive(other), Datagram(Channel::unreliable, {5}));

    // Dropping off the radio ends it too, even while BlueZ keeps its subscription (a bonded central).
    fake->disconnect(second);
    EXPECT_TRUE(endsWithClosed(other));
}

TEST_F(BluezPeripheralThreaded, AWriteThatReachesNoLinkIsAnsweredWithAnError) {
    const std::string central = fake->addCentral("11:22:33:44:55:66");
    EXPECT_EQ(fake->write(central, kReliable, framed({1}), true), "com.velto.Error.NoLink");
    EXPECT_EQ(fake->write(central, kIdentity, {1}, true), "org.bluez.Error.NotPermitted");
}

TEST_F(BluezPeripheralThreaded, TheAdapterReturningRebuildsTheRegistrationAndEndsTheLink) {
    const std::string central = fake->addCentral("11:22:33:44:55:66");
    auto link = connect(central);
    ASSERT_TRUE(link);
    fake->setPowered(false);
    EXPECT_TRUE(eventually([&] { return contains(logs->texts("ble"), "peripheral: Bluetooth is off"); }));
    EXPECT_TRUE(endsWithClosed(link));
    fake->setPowered(true);
    EXPECT_TRUE(eventually([&] { return fake->applicationRegistrations() == 2; }));
    EXPECT_TRUE(contains(logs->texts("ble"),
                         "peripheral: radio returned - rebuilding the manager rather than resurrecting it"));
    auto again = connect(central);
    EXPECT_TRUE(again);
}

// Either BlueZ: a newer one asks for every central's subscription, the 5.66 of Debian 12 only for the
// first central's, and shares that socket with every later subscriber.
struct BluezServedCentralThreaded : BluezPeripheralThreaded,
                                    ::testing::WithParamInterface<test::FakeBluez::NotifyModel> {
    BluezServedCentralThreaded() { notifyModel = GetParam(); }
};

TEST_P(BluezServedCentralThreaded, ACentralWhoseLinkEndsHereIsDisconnectedAndFreesTheRadioForTheNext) {
    const bool shared = GetParam() == test::FakeBluez::NotifyModel::perCharacteristic;
    const std::string scanner = fake->addCentral("11:22:33:44:55:66");
    const std::string phone = fake->addCentral("11:22:33:44:55:77");
    auto held = connect(scanner);
    ASSERT_TRUE(held);

    // The phone is kept out. With 5.66 its subscription never reaches the server, and it gets the
    // notifications of the central that is served.
    EXPECT_EQ(fake->subscribe(phone, kReliable),
              shared ? std::nullopt : std::optional("org.bluez.Error.Failed"));
    EXPECT_EQ(fake->write(phone, kReliable, framed({1}), true), "org.bluez.Error.NotPermitted");
    if (shared) {
        auto sent = spawn(held->sendDatagram(Datagram(Channel::reliable, {7})));
        ASSERT_TRUE(ready(sent));
        EXPECT_EQ(fake->notifications(phone, kReliable, 1), std::vector<Bytes>{framed({7})});
    }

    // The scanner's link ends on this side, as when it fails to seal: BlueZ is asked to disconnect it.
    auto aborted = spawn(held->abort());
    ASSERT_TRUE(ready(aborted));
    ASSERT_TRUE(eventually([&] { return fake->disconnectRequests(scanner) == 1; }));
    EXPECT_FALSE(fake->connected(scanner));
    EXPECT_EQ(fake->disconnectRequests(phone), 0);

    // The phone, subscribing afresh as it does when it tries again, is served.
    fake->unsubscribe(phone, kReliable);
    auto link = connect(phone);
    ASSERT_TRUE(link);
    EXPECT_EQ(fake->write(phone, kUnreliable, {5}, false), std::nullopt);
    EXPECT_EQ(receive(link), Datagram(Channel::unreliable, {5}));
    auto sent = spawn(link->sendDatagram(Datagram(Channel::unreliable, {6})));
    ASSERT_TRUE(ready(sent));
    EXPECT_EQ(fake->notifications(phone, kUnreliable, 1), (std::vector<Bytes>{{6}}));
}

INSTANTIATE_TEST_SUITE_P(BlueZ, BluezServedCentralThreaded, test::acquiringModels(), test::modelName);

// The network context on two threads, as the product may run it: the radio's bus strand and the server's
// strand need not wait for each other.
struct BluezTwoThreadsThreaded : BluezPeripheralThreaded {
    BluezTwoThreadsThreaded() { networkThreads = 2; }
};

TEST_F(BluezTwoThreadsThreaded, AReliableSendThatNoLongerReachesTheCentralFails) {
    const std::string central = fake->addCentral("11:22:33:44:55:66");
    auto link = connect(central);
    ASSERT_TRUE(link);
    // The bus's strand is held, so the radio has not yet heard that the central closed its socket.
    std::promise<void> holding;
    std::promise<void> release;
    asio::post(bluez->strand(), [&holding, released = release.get_future()] {
        holding.set_value();
        released.wait();
    });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseOnExit{release};
    holding.get_future().wait();

    fake->unsubscribe(central, kReliable);
    auto sent = spawn(link->sendDatagram(Datagram(Channel::reliable, {1, 2, 3})));
    ASSERT_TRUE(ready(sent));
    EXPECT_EQ(sent.get().failure, "closed");
}

struct BluezSignalledThreaded : BluezPeripheralThreaded {
    BluezSignalledThreaded() { notifyModel = test::FakeBluez::NotifyModel::signalled; }
};

TEST_F(BluezSignalledThreaded, WithoutAcquireNotifyNotificationsGoOutAsValueChanges) {
    const std::string central = fake->addCentral("11:22:33:44:55:66");
    auto link = connect(central);
    ASSERT_TRUE(link);
    auto sent = spawn(link->sendDatagram(Datagram(Channel::unreliable, {4, 5})));
    ASSERT_TRUE(ready(sent));
    EXPECT_EQ(fake->notifications(central, kUnreliable, 1), (std::vector<Bytes>{{4, 5}}));
    EXPECT_EQ(fake->write(central, kUnreliable, {6}, false), std::nullopt);
    EXPECT_EQ(receive(link), Datagram(Channel::unreliable, {6}));
    fake->unsubscribe(central, kReliable);
    EXPECT_TRUE(endsWithClosed(link));
}

} // namespace
} // namespace velto
