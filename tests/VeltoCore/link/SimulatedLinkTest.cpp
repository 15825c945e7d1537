// A phone and a Mac on one simulated link: the dialing side's pump over a lossy, version-limited link, and a
// minimal receiving loop of the kind the hub runs, all on the virtual clock.

#include "VeltoCore/link/ClockSynchronizer.h"
#include "VeltoCore/link/FaultInjectingTransport.h"
#include "VeltoCore/link/LivenessMonitor.h"
#include "VeltoCore/link/LoopbackTransport.h"
#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/link/SessionPump.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "tests/support/ClockTimestamps.h"
#include "tests/support/VirtualTime.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::ClockTimestamps;
using test::Probe;
using test::VirtualTime;

constexpr uint8_t kPeerVersion = 9;
constexpr Duration kPhoneAhead = 5s;
constexpr Duration kTimeout = 1500ms;
constexpr Duration kHeartbeatInterval = 250ms;
// Every period below is a multiple of it.
constexpr Duration kStep = 10ms;

// The phone: its pump on a lossy link spoken at version 9, and the heartbeats its owner sends.
struct Phone {
    Phone(std::shared_ptr<Transport> end, SleepClock& clock)
        : clock(clock)
        , faults(std::make_shared<FaultInjectingTransport>(std::move(end), FaultProfile::hostile(), 42))
        , link(std::make_shared<NegotiatedTransport>(faults, kPeerVersion,
                                                     [this](MessageType t) { suppressed.push_back(t); }))
        , pump(link, std::make_shared<ClockTimestamps>(clock, kPhoneAhead),
               std::make_shared<OutboundSequencer>())
        , schedule(kTimeout, kHeartbeatInterval, pump.now()) {}

    SessionPump::PacketHandler handler() {
        return [this](Packet packet, LocalTimestamp) -> asio::awaitable<void> {
            handled.push_back(packet.type());
            co_return;
        };
    }

    asio::awaitable<void> sendHeartbeats() {
        for (;;) {
            const SleepInstant deadline = clock.now().advanced(50ms);
            const bool reached = co_await sleepQuietly(clock, deadline);
            if (!reached) co_return;
            const LocalTimestamp at = pump.now();
            if (!schedule.shouldSendHeartbeat(at)) continue;
            schedule.noteHeartbeatSent(at);
            ++heartbeatsSent;
            Payload heartbeat = Heartbeat{uint32_t(heartbeatsSent)};
            co_await pump.send(std::move(heartbeat));
        }
    }

    SleepClock& clock;
    std::shared_ptr<FaultInjectingTransport> faults;
    std::shared_ptr<NegotiatedTransport> link;
    SessionPump pump;
    LivenessMonitor schedule;
    int64_t heartbeatsSent = 0;
    std::vector<MessageType> handled;
    std::vector<MessageType> suppressed;
};

// The Mac: receives, answers heartbeats, asks for the time every second, and watches for silence.
struct Mac {
    Mac(std::shared_ptr<Transport> end, SleepClock& clock)
        : clock(clock)
        , link(std::make_shared<NegotiatedTransport>(std::move(end), kPeerVersion, nullptr))
        , timestamps(clock)
        , liveness(kTimeout, kHeartbeatInterval, timestamps.now()) {}

    asio::awaitable<void> receive() {
        for (;;) {
            Datagram datagram = co_await link->receive();
            const LocalTimestamp at = timestamps.now();
            versions.push_back(datagram.bytes.at(2));
            Packet packet = PacketCodec::decode(datagram.bytes);
            kinds.push_back(packet.type());
            liveness.noteInbound(at);
            if (const auto* heartbeat = std::get_if<Heartbeat>(&packet.payload)) {
                ++heartbeats;
                if (auto latency = sync.oneWayLatency(packet.remoteSendTime(), at))
                    latencies.push_back(*latency);
                Packet ack = sequencer.packet(HeartbeatAck{heartbeat->token}, at);
                co_await link->sendPacket(std::move(ack));
            } else if (const auto* reply = std::get_if<TimeSyncReply>(&packet.payload)) {
                try {
                    sync.ingest(reply->originateTime, reply->receiveTime, reply->transmitTime,
                                at.nanoseconds);
                } catch (const TimeSyncError&) {
                }
            }
        }
    }

    asio::awaitable<void> requestTime() {
        for (;;) {
            const SleepInstant deadline = clock.now().advanced(1s);
            const bool reached = co_await sleepQuietly(clock, deadline);
            if (!reached) co_return;
            const LocalTimestamp at = timestamps.now();
            Packet request = sequencer.packet(TimeSyncRequest{at.nanoseconds}, at);
            co_await link->sendPacket(std::move(request));
        }
    }

    asio::awaitable<void> watchSilence() {
        for (;;) {
            const SleepInstant deadline = clock.now().advanced(100ms);
            const bool reached = co_await sleepQuietly(clock, deadline);
            if (!reached) co_return;
            const LocalTimestamp at = timestamps.now();
            if (liveness.checkExpiry(at)) expiries.push_back(at);
        }
    }

    int64_t count(MessageType kind) const { return std::count(kinds.begin(), kinds.end(), kind); }

    SleepClock& clock;
    std::shared_ptr<NegotiatedTransport> link;
    ClockTimestamps timestamps;
    OutboundSequencer sequencer;
    LivenessMonitor liveness;
    ClockSynchronizer sync{16};
    int64_t heartbeats = 0;
    std::vector<Duration> latencies;
    std::vector<uint8_t> versions;
    std::vector<MessageType> kinds;
    std::vector<LocalTimestamp> expiries;
};

struct SimulatedLinkTest : ::testing::Test {
    void startPhone() {
        pumpRun = vt.probe(phone.pump.run(phone.handler()));
        beating = vt.probe(phone.sendHeartbeats());
    }
    // The phone's app is suspended: it neither sends nor reads.
    void suspendPhone() {
        pumpRun->cancel();
        beating->cancel();
        vt.runUntilIdle();
        EXPECT_EQ(pumpRun->value, SessionEndReason::cancelled());
    }
    void TearDown() override {
        for (auto* p : {&macReceive, &macAsks, &macWatch, &beating})
            if (*p) (*p)->cancel();
        if (pumpRun) pumpRun->cancel();
        vt.runUntilIdle();
    }

    VirtualTime vt;
    LoopbackTransport::Pair pair = LoopbackTransport::makePair();
    Phone phone{pair.a, vt.clock};
    Mac mac{pair.b, vt.clock};
    std::shared_ptr<Probe<void>> macReceive = vt.probe(mac.receive());
    std::shared_ptr<Probe<void>> macAsks = vt.probe(mac.requestTime());
    std::shared_ptr<Probe<void>> macWatch = vt.probe(mac.watchSilence());
    std::shared_ptr<Probe<void>> beating;
    std::shared_ptr<Probe<SessionEndReason>> pumpRun;
};

TEST_F(SimulatedLinkTest, HeartbeatsTimeSyncSilencesAndVersionLimits) {
    startPhone();
    vt.advanceInSteps(10s, kStep);

    // Heartbeats every 0.25 s, thinned and shuffled by the lossy link, answered by the Mac.
    EXPECT_EQ(phone.heartbeatsSent, 40);
    const FaultStatistics faults = phone.faults->statistics();
    EXPECT_GT(faults.dropped, 0);
    EXPECT_GT(faults.reordered, 0);
    EXPECT_GT(mac.heartbeats, 20);
    EXPECT_EQ(std::count(phone.handled.begin(), phone.handled.end(), MessageType::heartbeatAck),
              mac.heartbeats);
    EXPECT_TRUE(mac.expiries.empty());

    // The Mac's requests were answered by the pump alone; the replies that survived fed the synchroniser,
    // which finds the phone 5 s ahead across an instantaneous link.
    EXPECT_EQ(std::count(phone.handled.begin(), phone.handled.end(), MessageType::timeSyncRequest), 0);
    EXPECT_GT(mac.sync.window().size(), 3u);
    EXPECT_EQ(mac.sync.offsetNanoseconds(), wholeNanoseconds(kPhoneAhead));
    EXPECT_EQ(mac.sync.uncertaintyNanoseconds(), 0);
    // With the offset known, no heartbeat arrives before it was sent; held-back ones arrive late.
    ASSERT_FALSE(mac.latencies.empty());
    EXPECT_EQ(*std::min_element(mac.latencies.begin(), mac.latencies.end()), Duration::zero());

    // A kind the peer's version lacks is withheld and reported once; the rest goes out at that version.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(vt.probe(phone.pump.send(PathReportMessage{}))->succeeded());
    EXPECT_TRUE(vt.probe(phone.pump.send(GestureBoundary{}))->succeeded());
    EXPECT_EQ(phone.suppressed, std::vector<MessageType>{MessageType::pathReport});
    EXPECT_EQ(mac.count(MessageType::pathReport), 0);
    EXPECT_EQ(mac.count(MessageType::gestureBoundary), 1);
    EXPECT_TRUE(
        std::all_of(mac.versions.begin(), mac.versions.end(), [](uint8_t v) { return v == kPeerVersion; }));

    // Silence: one expiry, 1.5 s after the last arrival (polled every 0.1 s), however long it lasts.
    suspendPhone();
    const LocalTimestamp lastHeard = mac.liveness.lastInbound();
    vt.advanceInSteps(5s, kStep);
    ASSERT_EQ(mac.expiries.size(), 1u);
    EXPECT_GE(mac.expiries[0].durationSince(lastHeard), kTimeout);
    EXPECT_LT(mac.expiries[0].durationSince(lastHeard), kTimeout + 100ms);

    // The phone comes back on the same link: the Mac hears it again and the expiry is re-armed.
    const int64_t heardBefore = mac.heartbeats;
    startPhone();
    vt.advanceInSteps(3s, kStep);
    EXPECT_GT(mac.heartbeats, heardBefore);
    EXPECT_EQ(mac.expiries.size(), 1u);
    // The requests that waited out the suspension were answered late; their long round trips do not
    // displace the best sample.
    EXPECT_EQ(mac.sync.offsetNanoseconds(), wholeNanoseconds(kPhoneAhead));
    EXPECT_GT(mac.sync.offsetSpreadNanoseconds().value_or(0), 0);

    suspendPhone();
    vt.advanceInSteps(2s, kStep);
    EXPECT_EQ(mac.expiries.size(), 2u);

    // The Mac says goodbye: the phone's handler sees it and the pump ends.
    startPhone();
    Packet goodbye = mac.sequencer.packet(Goodbye{1}, mac.timestamps.now());
    EXPECT_TRUE(vt.probe(mac.link->sendPacket(std::move(goodbye)))->succeeded());
    ASSERT_TRUE(pumpRun->succeeded());
    EXPECT_EQ(*pumpRun->value, SessionEndReason::peerSaidGoodbye());
    EXPECT_EQ(phone.handled.back(), MessageType::goodbye);
}

} // namespace
} // namespace velto
