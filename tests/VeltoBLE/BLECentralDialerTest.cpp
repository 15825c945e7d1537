// The central dialer and the dialling side of the sealed link, over a fake central radio on the virtual
// clock.

#include "VeltoBLE/BLECentralDialer.h"

#include "VeltoBLE/BLEAcceptor.h"
#include "VeltoBLE/BLEDialer.h"
#include "VeltoBLE/BLEIdentity.h"
#include "net/NetError.h"
#include "net/SecureLinkError.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeCentralRadio.h"
#include "tests/support/LinkChecks.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::failsWith;
using test::FakeRemotePeripheral;
using test::framed;

const IdempotencyKey kMac{0xAAAA, 0xBBBB};
const IdempotencyKey kOtherMac{0xAAAA, 0xBBBC};
const IdempotencyKey kPhone{0x1111, 0x2222};
const SymmetricKey kKey(Bytes(32, 0x44));

Bytes identityOf(IdempotencyKey id, std::string name = "Studio") {
    return BLEIdentity{id, std::move(name)}.encoded();
}

FakeRemotePeripheral mac(std::optional<std::string> name = "Studio") {
    FakeRemotePeripheral p;
    p.name = std::move(name);
    p.identity = identityOf(kMac);
    return p;
}

bool failsWithText(const std::exception_ptr& error, NetError::Case kind, std::string text = {}) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const NetError& e) {
        return e.kind() == kind && e.text() == text;
    } catch (...) {
    }
    return false;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct DialerBench {
    ~DialerBench() {
        for (auto& p : runs)
            p->cancel();
        vt.runUntilIdle();
    }
    BLECentralDialer::Log log() {
        return [this](std::string line) { lines.push_back(std::move(line)); };
    }
    std::shared_ptr<test::Probe<std::shared_ptr<BLERawLink>>> dial() {
        runs.push_back(vt.probe(BLECentralDialer::establish(radio, kMac, log())));
        return runs.back();
    }
    // Dialled and linked to `p`.
    std::shared_ptr<BLERawLink> linked(const PeripheralID& p, FakeRemotePeripheral script = mac()) {
        radio->add(p, std::move(script));
        auto run = dial();
        EXPECT_TRUE(run->succeeded());
        return run->value ? *run->value : nullptr;
    }
    void run() { vt.runUntilIdle(); }

    test::ScopedLogCapture logs;
    test::VirtualTime vt;
    std::shared_ptr<test::FakeCentralRadio> radio =
        std::make_shared<test::FakeCentralRadio>(vt.io.get_executor());
    std::vector<std::string> lines;
    std::vector<std::shared_ptr<test::Probe<std::shared_ptr<BLERawLink>>>> runs;
};

struct DialerFixture : ::testing::Test, DialerBench {};

// ---- Finding the right desktop

TEST_F(DialerFixture, APeripheralOfAnotherMacIsDismissedForGoodAndTheRightOneIsLinked) {
    FakeRemotePeripheral stranger = mac("Other");
    stranger.identity = identityOf(kOtherMac);
    radio->add("stranger", stranger);
    FakeRemotePeripheral right = mac("Any name at all");
    right.identity = identityOf(kMac, "Any name at all");
    radio->add("right", right);

    auto run = dial();
    ASSERT_TRUE(run->succeeded());
    EXPECT_EQ((*run->value)->peerName(), "Any name at all");
    // Rediscovered after the dismissal, the stranger is not chosen again.
    EXPECT_EQ(radio->connects, (std::vector<PeripheralID>{"stranger", "right"}));
    EXPECT_EQ(radio->cancels, std::vector<PeripheralID>{"stranger"});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ble: radio on - scanning", "ble: found a Velto peripheral - connecting",
                         "ble: connected - walking the service", "ble: reading the peripheral's identity",
                         "ble: identity did not match the Mac asked for - dismissing",
                         "ble: found a Velto peripheral - connecting", "ble: connected - walking the service",
                         "ble: reading the peripheral's identity",
                         "ble: identity matched - subscribing both channels",
                         "ble: both channels subscribed - link up"}));
    EXPECT_FALSE(radio->scanning);
}

TEST_F(DialerFixture, APeripheralThatIsNotAVeltoMacIsDismissedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(FakeRemotePeripheral&)> change;
        std::string line;
    };
    const std::string mismatch = "ble: identity did not match the Mac asked for - dismissing";
    const std::vector<Case> cases{
        {"16 bytes", [](auto& p) { p.identity->resize(16); }, mismatch},
        {"version 2", [](auto& p) { (*p.identity)[0] = 2; }, mismatch},
        {"no value", [](auto& p) { p.identity.reset(); }, mismatch},
        {"no service", [](auto& p) { p.hasService = false; },
         "ble: no Velto service on that peripheral - dismissing"},
        {"a characteristic missing", [](auto& p) { p.hasAllCharacteristics = false; },
         "ble: the service is missing characteristics - dismissing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialerBench b;
        auto bad = mac();
        c.change(bad);
        b.radio->add("bad", bad);
        auto run = b.dial();
        EXPECT_FALSE(run->finished);
        EXPECT_TRUE(contains(b.lines, c.line));
        EXPECT_EQ(b.radio->connects, std::vector<PeripheralID>{"bad"});
        EXPECT_EQ(b.radio->cancels, std::vector<PeripheralID>{"bad"});
        EXPECT_TRUE(b.radio->scanning);
    }
}

TEST_F(DialerFixture, TheLinkIsUpOnlyOnceBothSubscriptionsAreConfirmedInEitherOrder) {
    for (bool reliableFirst : {true, false}) {
        SCOPED_TRACE(reliableFirst);
        DialerBench b;
        auto script = mac();
        script.confirmsSubscriptions = false;
        b.radio->add("mac", script);
        auto run = b.dial();
        EXPECT_EQ(b.radio->subscriptions,
                  (std::vector<BLEUUID>{BLESpec::reliableUUID(), BLESpec::unreliableUUID()}));
        b.radio->confirm("mac", reliableFirst ? BLESpec::reliableUUID() : BLESpec::unreliableUUID());
        b.run();
        EXPECT_FALSE(run->finished);
        b.radio->confirm("mac", reliableFirst ? BLESpec::unreliableUUID() : BLESpec::reliableUUID());
        b.run();
        EXPECT_TRUE(run->succeeded());
    }

    auto refused = mac();
    refused.subscriptionError = "not permitted";
    radio->add("refuses", refused);
    auto run = dial();
    EXPECT_FALSE(run->finished);
    EXPECT_EQ(radio->connects, std::vector<PeripheralID>{"refuses"});
    ASSERT_FALSE(radio->cancels.empty());
    EXPECT_EQ(radio->cancels.front(), "refuses");
    EXPECT_EQ(lines.back(), "ble: identity matched - subscribing both channels");
}

TEST_F(DialerFixture, ConnectionsThatFailOrDropBeforeTheLinkLeadToANewScan) {
    auto flaky = mac();
    flaky.failsToConnect = true;
    radio->add("flaky", flaky);
    radio->discoversOnScan = false;
    auto dialling = dial();
    radio->discover("flaky");
    run();
    EXPECT_EQ(lines.back(), "ble: connect failed - no reason given - rescanning");
    radio->peripherals["flaky"].connectError = "Page Timeout";
    radio->discover("flaky");
    run();
    EXPECT_EQ(lines.back(), "ble: connect failed - Page Timeout - rescanning");
    // Not rejected: chosen again.
    EXPECT_EQ(radio->connects.size(), 2u);

    radio->peripherals["flaky"] = mac();
    radio->peripherals["flaky"].confirmsSubscriptions = false;
    radio->discover("flaky");
    run();
    radio->disconnect("flaky", "Connection timed out");
    run();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"ble: disconnected - Connection timed out", "ble: rescanning"}));
    EXPECT_FALSE(dialling->finished);
}

TEST_F(DialerFixture, TheRadioRefusingEndsTheWaitAndOtherStatesWait) {
    struct Case {
        RadioState state;
        std::string line;
        std::optional<BLEError::Case> error;
    };
    const std::vector<Case> cases{
        {RadioState::unsupported, "ble: unsupported", BLEError::Case::unsupported},
        {RadioState::unauthorized, "ble: not authorized", BLEError::Case::notAuthorized},
        {RadioState::poweredOff, "ble: radio off", BLEError::Case::bluetoothOff},
        {RadioState::resetting, "ble: radio state 1 - waiting", std::nullopt},
        {RadioState::unknown, "ble: radio state 0 - waiting", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DialerBench b;
        b.radio->stateOnStart = c.state;
        auto run = b.dial();
        EXPECT_EQ(b.lines, std::vector<std::string>{c.line});
        if (c.error)
            EXPECT_TRUE(failsWith(run->error, BLEError(*c.error)));
        else
            EXPECT_FALSE(run->finished);
    }
}

TEST_F(DialerFixture, ALaterDialOnAWarmRadioScansAtOnceAndACancelledOneTearsDown) {
    radio->add("silent", mac());
    radio->discoversOnScan = false;
    auto first = dial();
    first->cancel();
    run();
    EXPECT_TRUE(failsWith(first->error, BLEError(BLEError::Case::linkDied)));
    EXPECT_FALSE(radio->scanning);

    lines.clear();
    auto second = dial();
    EXPECT_EQ(lines, std::vector<std::string>{"ble: warm radio - scanning"});
    EXPECT_TRUE(radio->scanning);
    radio->discover("silent");
    radio->peripherals["silent"].confirmsSubscriptions = false;
    run();
    second->cancel();
    run();
    EXPECT_TRUE(failsWith(second->error, BLEError(BLEError::Case::linkDied)));
    EXPECT_EQ(radio->cancels, std::vector<PeripheralID>{"silent"});
}

// ---- The link's lanes

TEST_F(DialerFixture, ReliableSendsAreWrittenInChunksEachAfterThePreviousResponse) {
    struct Case {
        std::size_t limit;
        std::vector<std::size_t> chunks;
    };
    for (const auto& c : {Case{182, {182, 182, 136}}, Case{0, std::vector<std::size_t>(25, 20)}}) {
        SCOPED_TRACE(c.limit);
        DialerBench b;
        auto script = mac();
        script.writeLimit = c.limit;
        auto link = b.linked("mac", script);
        b.radio->answersWrites = false;
        const Bytes payload(496, 0x3C);
        auto sent = b.vt.probe(link->sendDatagram(Datagram(Channel::reliable, payload)));
        for (std::size_t i = 1; i <= c.chunks.size(); ++i) {
            EXPECT_EQ(b.radio->writes.size(), i) << "one write in flight at a time";
            EXPECT_FALSE(sent->finished);
            b.radio->respond("mac");
            b.run();
        }
        EXPECT_TRUE(sent->succeeded());
        EXPECT_EQ(test::sizesOf(b.radio->writtenOn(BLESpec::reliableUUID())), c.chunks);
        for (const auto& w : b.radio->writes)
            EXPECT_EQ(w.type, GattWriteType::withResponse);
    }
}

TEST_F(DialerFixture, TwoReliableSendsNeverInterleaveAndAFailedWriteEndsItsSend) {
    auto link = linked("mac");
    const Bytes a(300, 0xA), b(300, 0xB);
    auto first = vt.probe(link->sendDatagram(Datagram(Channel::reliable, a)));
    auto second = vt.probe(link->sendDatagram(Datagram(Channel::reliable, b)));
    ASSERT_TRUE(first->succeeded() && second->succeeded());
    EXPECT_EQ(test::joined(radio->writtenOn(BLESpec::reliableUUID())), test::joined({framed(a), framed(b)}));

    radio->writes.clear();
    radio->answersWrites = false;
    auto failing = vt.probe(link->sendDatagram(Datagram(Channel::reliable, a)));
    radio->respond("mac", "Write not permitted");
    run();
    EXPECT_TRUE(failsWithText(failing->error, NetError::Case::connectionFailed, "Write not permitted"));
    EXPECT_EQ(radio->writes.size(), 1u);
}

TEST_F(DialerFixture, AfterTheLinkDropsItsReceivesEndAndReliableSendsFail) {
    auto link = linked("mac");
    lines.clear();
    radio->notify("mac", BLESpec::unreliableUUID(), {7});
    radio->disconnect("mac");
    run();
    EXPECT_EQ(lines, std::vector<std::string>{"ble: disconnected - cleanly"});
    auto got = vt.probe(link->receive());
    EXPECT_EQ(*got->value, Datagram(Channel::unreliable, {7}));
    auto ended = vt.probe(link->receive());
    EXPECT_TRUE(failsWith(ended->error, TransportError::closed()));
    auto sent = vt.probe(link->sendDatagram(Datagram(Channel::reliable, {1})));
    EXPECT_TRUE(failsWith(sent->error, TransportError::closed()));
    EXPECT_EQ(radio->scans, 1) << "nothing waits for a link any more";
}

TEST_F(DialerFixture, UnreliableDatagramsWaitForThePeripheralAndTheNewestAreKept) {
    auto script = mac();
    script.writeLimitWithoutResponse = 10;
    auto link = linked("mac", script);
    radio->canSendWithoutResponse = false;
    for (uint8_t i = 1; i <= 18; ++i)
        vt.probe(link->sendDatagram(Datagram(Channel::unreliable, {i})));
    vt.probe(link->sendDatagram(Datagram(Channel::unreliable, Bytes(11, 0xFF))));
    run();
    EXPECT_TRUE(radio->writes.empty());

    radio->canSendWithoutResponse = true;
    radio->readyForWrites("mac");
    run();
    std::vector<Bytes> expected;
    for (uint8_t i = 4; i <= 18; ++i)
        expected.push_back({i});
    // The long one is dropped, not split.
    EXPECT_EQ(radio->writtenOn(BLESpec::unreliableUUID()), expected);
    for (const auto& w : radio->writes)
        EXPECT_EQ(w.type, GattWriteType::withoutResponse);
}

TEST_F(DialerFixture, ShedDatagramsAreReportedOncePerTwoHundred) {
    auto link = linked("mac");
    radio->canSendWithoutResponse = false;
    for (int i = 0; i < 16 + 450; ++i)
        vt.probe(link->sendDatagram(Datagram(Channel::unreliable, {1})));
    run();
    EXPECT_EQ(logs->texts("ble"),
              (std::vector<std::string>{"central: 200 unreliable datagrams shed so far",
                                        "central: 400 unreliable datagrams shed so far"}));
}

TEST_F(DialerFixture, TheLinkIsNamedAfterThePeripheralOrMac) {
    EXPECT_EQ(linked("named", mac("Studio"))->peerName(), "Studio");
    DialerBench b;
    auto link = b.linked("anonymous", mac(std::nullopt));
    EXPECT_EQ(link->peerName(), "Mac");
    EXPECT_EQ(link->path().remoteAddress, "Mac");
}

// ---- Dialling and sealing

struct SealFixture : DialerFixture {
    // A desktop behind the fake peripheral: its raw link takes the central's writes and notifies back.
    void desktopBehind(const PeripheralID& p) {
        BLERawLink::Plumbing plumbing;
        plumbing.sendReliable = [this, p](Bytes bytes) -> asio::awaitable<void> {
            radio->notify(p, BLESpec::reliableUUID(), std::move(bytes));
            co_return;
        };
        plumbing.sendUnreliable = [this, p](Bytes bytes) {
            radio->notify(p, BLESpec::unreliableUUID(), std::move(bytes));
        };
        plumbing.end = [](bool) {};
        desk = std::make_shared<BLERawLink>("iPhone", std::move(plumbing));
        radio->onWrite = [this](const test::FakeCentralRadio::Write& w) {
            if (w.characteristic == BLESpec::reliableUUID())
                desk->receiveReliable(w.value);
            else
                desk->receiveUnreliable(w.value);
        };
    }
    std::shared_ptr<test::Probe<std::shared_ptr<BLESecureLink>>> dialSealed(Duration timeout = 10s) {
        return vt.probe(BLEDialer::dial(radio, vt.clock, kMac, kPhone, kKey, timeout, log()));
    }
    std::shared_ptr<BLERawLink> desk;
};

TEST_F(SealFixture, APhoneFindsItsMacAndBothEndsSeal) {
    radio->add("mac", mac());
    desktopBehind("mac");
    std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    BLEAcceptor acceptor(clock);
    auto lookup = [](IdempotencyKey id) -> asio::awaitable<std::optional<SymmetricKey>> {
        co_return id == kPhone ? std::optional<SymmetricKey>(kKey) : std::nullopt;
    };
    auto accepted = vt.probe(acceptor.accept(desk, lookup, 8s));
    auto dialled = dialSealed();
    ASSERT_TRUE(dialled->succeeded());
    ASSERT_TRUE(accepted->succeeded());
    EXPECT_EQ((*dialled->value)->path().remoteAddress, "Studio");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"ble: sealing the link", "ble: sealed"}));

    vt.probe((*dialled->value)->sendDatagram(Datagram(Channel::reliable, {'h', 'i'})));
    auto got = vt.probe((*accepted->value)->receive());
    EXPECT_EQ(*got->value, Datagram(Channel::reliable, {'h', 'i'}));
}

TEST_F(SealFixture, ASealThatFailsIsLoggedAndItsRawLinkAborted) {
    radio->add("mac", mac());
    // The desktop answers the hello with nonsense.
    radio->onWrite = [this](const test::FakeCentralRadio::Write& w) {
        if (w.characteristic == BLESpec::reliableUUID())
            radio->notify(w.peripheral, w.characteristic, framed({0x50, 9, 9}));
    };
    auto dialled = dialSealed();
    EXPECT_TRUE(failsWith(dialled->error, SecureLinkError::handshakeGarbled()));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"ble: sealing the link", "ble: sealing failed - handshakeGarbled"}));
    EXPECT_FALSE(contains(lines, "ble: sealed"));
    EXPECT_EQ(radio->cancels, std::vector<PeripheralID>{"mac"});
}

TEST_F(SealFixture, ADialThatFindsNothingFailsWithTheRadiosErrorOrTheTimeLimit) {
    radio->stateOnStart = RadioState::poweredOff;
    auto off = dialSealed();
    EXPECT_TRUE(failsWith(off->error, BLEError(BLEError::Case::bluetoothOff)));
    EXPECT_EQ(lines, std::vector<std::string>{"ble: radio off"});

    DialerBench b;
    auto nothing = b.vt.probe(BLEDialer::dial(b.radio, b.vt.clock, kMac, kPhone, kKey, 5s, b.log()));
    b.vt.advanceInSteps(5s, 100ms);
    EXPECT_TRUE(failsWithText(nothing->error, NetError::Case::timedOut));
    EXPECT_FALSE(b.radio->scanning);
}

} // namespace
} // namespace velto
