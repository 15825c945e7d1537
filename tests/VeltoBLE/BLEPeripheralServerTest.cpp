// The desktop's GATT server over a fake radio on the virtual clock: publishing, sessions and links,
// writes, paced notifications, and the radio coming and going.

#include "VeltoBLE/BLEPeripheralServer.h"

#include "VeltoBLE/BLEPeripheralFactory.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakePeripheralRadio.h"
#include "tests/support/LinkChecks.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FakePeripheralManager;
using test::framed;
using test::joined;

struct ServerBench {
    ServerBench() {
        server = BLEPeripheralServer::make(BLEIdentity{{7, 8}, "Studio"}, radio, vt.io.get_executor(), clock);
    }
    ~ServerBench() {
        server.reset();
        vt.runUntilIdle();
    }

    FakePeripheralManager& manager() { return *radio->latest(); }
    void run() { vt.runUntilIdle(); }
    // Started, the radio on and the service published.
    void published() {
        server->start();
        run();
        manager().setState(RadioState::poweredOn);
        run();
        manager().reportServiceAdded();
        run();
    }
    void subscribe(const GattCentral& central, const BLEUUID& characteristic) {
        manager().subscribe(central, characteristic);
        run();
    }
    // The central subscribes to both channels; the link the server hands out.
    std::shared_ptr<Transport> connect(const GattCentral& central) {
        subscribe(central, BLESpec::reliableUUID());
        subscribe(central, BLESpec::unreliableUUID());
        auto next = vt.probe(server->nextLink());
        EXPECT_TRUE(next->value && *next->value) << "no link";
        return next->value ? *next->value : nullptr;
    }
    std::shared_ptr<test::Probe<void>> send(const std::shared_ptr<Transport>& link, Channel channel,
                                            Bytes bytes) {
        return vt.probe(link->sendDatagram(Datagram(channel, std::move(bytes))));
    }
    std::shared_ptr<test::Probe<Datagram>> receive(const std::shared_ptr<Transport>& link) {
        return vt.probe(link->receive());
    }
    GattWriteRequest reliableWrite(const GattCentral& central, Bytes value) {
        return {central, BLESpec::reliableUUID(), std::move(value)};
    }
    GattWriteRequest unreliableWrite(const GattCentral& central, Bytes value) {
        return {central, BLESpec::unreliableUUID(), std::move(value)};
    }

    test::ScopedLogCapture logs;
    test::VirtualTime vt;
    const std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    std::shared_ptr<test::FakePeripheralRadio> radio = std::make_shared<test::FakePeripheralRadio>();
    std::shared_ptr<BLEPeripheralServer> server;
    const GattCentral phone{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", 182};
    const GattCentral other{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", 182};
};

struct ServerFixture : ::testing::Test, ServerBench {};

// ---- Publishing

TEST_F(ServerFixture, PublishesTheServiceOnPowerAndAdvertisesOnceItIsAdded) {
    server->start();
    run();
    ASSERT_EQ(radio->managers.size(), 1u);
    EXPECT_TRUE(manager().services.empty());
    manager().setState(RadioState::poweredOn);
    run();

    ASSERT_EQ(manager().services.size(), 1u);
    EXPECT_EQ(manager().removals, 1);
    const auto& service = manager().services[0];
    EXPECT_EQ(service.uuid, BLESpec::serviceUUID());
    EXPECT_TRUE(service.primary);
    const std::vector<GattCharacteristicSpec> expected{
        {BLESpec::identityUUID(), 0x02, 0x01, BLEIdentity{{7, 8}, "Studio"}.encoded()},
        {BLESpec::reliableUUID(), 0x18, 0x02, std::nullopt},
        {BLESpec::unreliableUUID(), 0x14, 0x02, std::nullopt},
    };
    EXPECT_EQ(service.characteristics, expected);
    EXPECT_TRUE(manager().advertisements.empty());

    manager().reportServiceAdded();
    run();
    ASSERT_EQ(manager().advertisements.size(), 1u);
    EXPECT_EQ(manager().advertisements[0], (AdvertisementSpec{{BLESpec::serviceUUID()}, "Velto"}));
    manager().reportAdvertisingStarted();
    run();
    EXPECT_EQ(logs->texts("ble"), std::vector<std::string>{"peripheral: advertising as Studio"});
}

TEST_F(ServerFixture, PublishingAndAdvertisingFailuresAreLoggedAndNotRetried) {
    server->start();
    run();
    manager().setState(RadioState::poweredOn);
    manager().reportServiceAdded("the adapter refused");
    manager().reportAdvertisingStarted("no advertising slot");
    run();
    EXPECT_TRUE(manager().advertisements.empty());
    EXPECT_EQ(manager().services.size(), 1u);
    EXPECT_EQ(logs->texts("ble"),
              (std::vector<std::string>{"peripheral: could not publish the service: the adapter refused",
                                        "peripheral: advertising failed: no advertising slot"}));
}

// ---- Sessions and links

TEST_F(ServerFixture, BothChannelsMakeOneLinkAndLosingEitherEndsTheSession) {
    published();
    subscribe(phone, BLESpec::reliableUUID());
    auto none = vt.probe(server->nextLink());
    EXPECT_FALSE(none->finished) << "a link after one subscription";
    none->cancel();
    run();
    ASSERT_TRUE(server->session(phone.identifier));
    EXPECT_FALSE(server->session(phone.identifier)->hasLink);

    subscribe(phone, BLESpec::unreliableUUID());
    auto first = vt.probe(server->nextLink());
    ASSERT_TRUE(first->value && *first->value);
    const auto link = *first->value;
    EXPECT_EQ(dynamic_cast<PathReporting&>(*link).path().remoteAddress, "iPhone");
    EXPECT_EQ(logs->texts("ble"),
              std::vector<std::string>{"peripheral: a central subscribed to both channels"});

    // Subscribing again makes no second link.
    subscribe(phone, BLESpec::reliableUUID());
    subscribe(phone, BLESpec::unreliableUUID());
    auto second = vt.probe(server->nextLink());
    EXPECT_FALSE(second->finished);
    second->cancel();
    run();

    // Unsubscribing from one channel ends the link while the other subscription stands.
    manager().unsubscribe(phone, BLESpec::unreliableUUID());
    run();
    EXPECT_FALSE(server->session(phone.identifier));
    EXPECT_TRUE(test::failsClosed(receive(link)->error));

    // A fresh session needs both channels again.
    subscribe(phone, BLESpec::unreliableUUID());
    ASSERT_TRUE(server->session(phone.identifier));
    EXPECT_FALSE(server->session(phone.identifier)->hasLink);
    subscribe(phone, BLESpec::reliableUUID());
    auto third = vt.probe(server->nextLink());
    ASSERT_TRUE(third->value && *third->value);
    EXPECT_NE(*third->value, link);
}

TEST_F(ServerFixture, ACentralThatDoesNotSubscribeToBothChannelsInTimeIsSentAway) {
    published();
    subscribe(phone, BLESpec::unreliableUUID());
    const auto link = connect(other);
    vt.clock.advance(BLEPeripheralServer::subscriptionLimit - std::chrono::milliseconds(1));
    EXPECT_TRUE(manager().dismissed.empty());

    vt.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(manager().dismissed, std::vector<CentralID>{phone.identifier});
    EXPECT_FALSE(server->session(phone.identifier));
    ASSERT_TRUE(server->session(other.identifier));
    EXPECT_TRUE(server->session(other.identifier)->hasLink);
    const auto lines = logs->texts("ble");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "peripheral: a central did not subscribe to both channels in time - sending it away"),
              lines.end());
}

struct WriteCase {
    const char* name;
    // Writes of the subscribed central and of one that never subscribed.
    std::vector<GattWriteRequest> batch;
    bool answered;
    std::optional<ATTResult> result;
    std::vector<Datagram> delivered;
};

TEST_F(ServerFixture, ABatchOfWritesIsRoutedToItsLanesAndAnsweredOnce) {
    const std::vector<WriteCase> cases{
        {"two reliable writes continue one stream",
         {reliableWrite(phone, {2, 0, 0}), reliableWrite(phone, {0, 'h', 'i'})},
         true,
         ATTResult::success,
         {Datagram(Channel::reliable, {'h', 'i'})}},
        {"writes without response get no answer",
         {unreliableWrite(phone, {1}), unreliableWrite(phone, {2})},
         true,
         std::nullopt,
         {Datagram(Channel::unreliable, {1}), Datagram(Channel::unreliable, {2})}},
        {"a reliable write that reaches no link is refused, not left waiting",
         {reliableWrite(other, {0, 0, 0, 0})},
         true,
         ATTResult::unlikelyError,
         {}},
        {"a reliable write without a value is still what the answer covers",
         {{phone, BLESpec::reliableUUID(), std::nullopt}, unreliableWrite(phone, {3})},
         true,
         ATTResult::success,
         {Datagram(Channel::unreliable, {3})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerBench f;
        f.published();
        const auto link = f.connect(phone);
        const auto answer = f.manager().write(c.batch);
        f.run();
        EXPECT_EQ(answer->answered, c.answered);
        EXPECT_EQ(answer->result, c.result);
        std::vector<Datagram> got;
        for (int i = 0; i < 10; ++i) {
            auto r = f.receive(link);
            if (!r->finished) {
                r->cancel();
                f.run();
                break;
            }
            got.push_back(*r->value);
        }
        EXPECT_EQ(got, c.delivered);
    }
}

// ---- Notifications

TEST_F(ServerFixture, ReliableFramesGoOutInChunksOfTheCentralsNotificationSize) {
    struct Case {
        std::size_t maximumUpdate;
        std::vector<std::size_t> chunks;
    };
    for (const auto& c : {Case{182, {182, 182, 36}}, Case{12, std::vector<std::size_t>(20, 20)}}) {
        SCOPED_TRACE(c.maximumUpdate);
        ServerBench f;
        f.published();
        const auto link = f.connect({f.phone.identifier, c.maximumUpdate});
        const Bytes payload(396, 0x5A);
        auto sent = f.send(link, Channel::reliable, payload);
        EXPECT_TRUE(sent->succeeded());
        const auto values = f.manager().valuesOn(BLESpec::reliableUUID());
        EXPECT_EQ(test::sizesOf(values), c.chunks);
        EXPECT_EQ(joined(values), framed(payload));
        for (const auto& n : f.manager().notifications)
            EXPECT_EQ(n.central, f.phone.identifier);
    }
}

TEST_F(ServerFixture, ARefusedChunkWaitsForRoomAndResumesWhereItStopped) {
    published();
    const auto link = connect(phone);
    manager().room = 1;
    const Bytes payload(396, 0x11);
    auto sent = send(link, Channel::reliable, payload);
    EXPECT_FALSE(sent->finished);
    EXPECT_EQ(manager().valuesOn(BLESpec::reliableUUID()).size(), 1u);
    EXPECT_EQ(server->session(phone.identifier)->waitingSenders, 1u);

    manager().room = INT_MAX;
    manager().ready();
    run();
    EXPECT_TRUE(sent->succeeded());
    EXPECT_EQ(test::sizesOf(manager().valuesOn(BLESpec::reliableUUID())),
              (std::vector<std::size_t>{182, 182, 36}));
    EXPECT_EQ(joined(manager().valuesOn(BLESpec::reliableUUID())), framed(payload));
}

TEST_F(ServerFixture, RoomThatReturnsRightAfterARefusalStillWakesTheSender) {
    published();
    const auto link = connect(phone);
    manager().room = 0;
    // The radio reports room at once: the report is queued before anything the sender does next.
    manager().onRefusal = [this] {
        manager().onRefusal = nullptr;
        manager().room = INT_MAX;
        manager().ready();
    };
    auto sent = send(link, Channel::reliable, Bytes(50, 1));
    run();
    EXPECT_TRUE(sent->succeeded());
    EXPECT_EQ(joined(manager().valuesOn(BLESpec::reliableUUID())), framed(Bytes(50, 1)));
}

TEST_F(ServerFixture, ASenderWaitingForRoomFailsWhenItsLinkClosesOrStopsWhenCancelled) {
    published();
    const auto link = connect(phone);
    manager().room = 0;
    auto cancelled = send(link, Channel::reliable, Bytes(30, 1));
    auto waiting = send(link, Channel::reliable, Bytes(30, 2));
    EXPECT_EQ(server->session(phone.identifier)->waitingSenders, 2u);
    cancelled->cancel();
    run();
    EXPECT_TRUE(cancelled->cancelled());
    EXPECT_EQ(server->session(phone.identifier)->waitingSenders, 1u);

    vt.probe(link->close());
    run();
    EXPECT_TRUE(test::failsClosed(waiting->error));
    EXPECT_FALSE(server->session(phone.identifier));
    // The link ended on this side: the radio lets its central go.
    EXPECT_EQ(manager().dismissed, std::vector<CentralID>{phone.identifier});
}

TEST_F(ServerFixture, UnreliableDatagramsWaitInAMailboxThatKeepsTheNewest) {
    published();
    const auto link = connect({phone.identifier, 20});
    manager().room = 0;
    for (uint8_t i = 1; i <= 17; ++i)
        send(link, Channel::unreliable, {i});
    run();
    auto mailbox = server->session(phone.identifier)->mailbox;
    EXPECT_EQ(mailbox.count(), 16u);
    EXPECT_EQ(mailbox.shedCount(), 1);
    EXPECT_EQ(mailbox.slots().front(), Bytes{2});

    // One too long for a notification is dropped at drain time; those behind it still go. Each push into
    // the full mailbox sheds the oldest.
    send(link, Channel::unreliable, Bytes(21, 0xEE));
    send(link, Channel::unreliable, {18});
    run();
    manager().room = INT_MAX;
    manager().ready();
    run();
    std::vector<Bytes> expected;
    for (uint8_t i = 4; i <= 18; ++i)
        expected.push_back({i});
    EXPECT_EQ(manager().valuesOn(BLESpec::unreliableUUID()), expected);
    EXPECT_EQ(server->session(phone.identifier)->mailbox.shedCount(), 3);
}

TEST_F(ServerFixture, AStaleLinkOfACentralThatLeftReachesNothingOfItsNewSession) {
    published();
    const auto stale = connect(phone);
    manager().unsubscribe(phone, BLESpec::reliableUUID());
    run();
    const auto fresh = connect(phone);
    ASSERT_NE(stale, fresh);

    auto reliable = send(stale, Channel::reliable, {1, 2, 3});
    send(stale, Channel::unreliable, {4});
    run();
    EXPECT_TRUE(test::failsClosed(reliable->error));
    EXPECT_TRUE(manager().notifications.empty());
    EXPECT_TRUE(server->session(phone.identifier)->mailbox.isEmpty());

    vt.probe(stale->close());
    run();
    EXPECT_TRUE(manager().dismissed.empty());
    ASSERT_TRUE(server->session(phone.identifier));
    EXPECT_TRUE(server->session(phone.identifier)->hasLink);
    send(fresh, Channel::unreliable, {5});
    run();
    EXPECT_EQ(manager().valuesOn(BLESpec::unreliableUUID()), std::vector<Bytes>{{5}});
}

// ---- The radio coming and going

TEST_F(ServerFixture, ARadioThatReturnsIsServedByANewManagerAndEndsEveryLink) {
    published();
    const auto link = connect(phone);
    manager().setState(RadioState::unauthorized);
    manager().setState(RadioState::poweredOff);
    run();
    EXPECT_EQ(radio->managers.size(), 1u);
    EXPECT_TRUE(server->session(phone.identifier)) << "powered off only logs";

    const auto old = radio->latest();
    old->setState(RadioState::poweredOn);
    run();
    ASSERT_EQ(radio->managers.size(), 2u);
    EXPECT_TRUE(old->detached);
    EXPECT_FALSE(old->advertising);
    EXPECT_TRUE(old->services.empty());
    EXPECT_FALSE(server->session(phone.identifier));
    EXPECT_TRUE(test::failsClosed(receive(link)->error));
    EXPECT_TRUE(manager().services.empty());
    manager().setState(RadioState::poweredOn);
    run();
    EXPECT_EQ(manager().services.size(), 1u);
    EXPECT_EQ(
        logs->texts("ble"),
        (std::vector<std::string>{"peripheral: a central subscribed to both channels",
                                  "peripheral: Bluetooth permission denied", "peripheral: Bluetooth is off",
                                  "peripheral: radio returned - rebuilding the manager rather than "
                                  "resurrecting it"}));
}

TEST_F(ServerFixture, StopWithdrawsEverythingButKeepsTheManagerForTheNextStart) {
    published();
    const auto link = connect(phone);
    server->stop();
    run();
    EXPECT_FALSE(manager().advertising);
    EXPECT_TRUE(manager().services.empty());
    EXPECT_FALSE(server->session(phone.identifier));
    EXPECT_TRUE(test::failsClosed(receive(link)->error));

    // Power returning while stopped only logs.
    manager().setState(RadioState::poweredOn);
    run();
    EXPECT_EQ(radio->managers.size(), 1u);
    EXPECT_TRUE(manager().services.empty());

    server->start();
    run();
    EXPECT_EQ(radio->managers.size(), 1u);
    EXPECT_EQ(manager().services.size(), 1u);
    manager().reportServiceAdded();
    run();
    EXPECT_TRUE(manager().advertising);
}

TEST(BLEPeripheralFactoryTest, ANameTooLongForTheIdentityAttributeMakesNoServer) {
    test::ScopedLogCapture logs;
    test::VirtualTime vt;
    BLEPeripheralFactory factory(std::make_shared<test::FakePeripheralRadio>(), vt.io.get_executor(),
                                 std::shared_ptr<SleepClock>(std::shared_ptr<void>(), &vt.clock));
    EXPECT_TRUE(std::get<0>(factory.makeServer({1, 2}, std::string(495, 'x'))));
    EXPECT_EQ(
        factory.makeServer({1, 2}, std::string(496, 'x')),
        BluetoothFactorySeam::Made(BluetoothUnavailable{"this computer's name is too long to advertise"}));
    EXPECT_EQ(logs->texts("ble"),
              std::vector<std::string>{"peripheral: the identity value would be 513 bytes, above "
                                       "the 512-byte attribute limit - not serving"});
}

} // namespace
} // namespace velto
