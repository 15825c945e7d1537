#include "VeltoCore/link/SessionPump.h"

#include "VeltoCore/link/LoopbackTransport.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "tests/support/ClockTimestamps.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/VirtualTime.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::Probe;
using test::VirtualTime;

// Every reading is `step` later than the one before, so each reading can be told apart.
class SteppingTimestamps final : public TimestampSource {
public:
    SteppingTimestamps(int64_t first, int64_t step)
        : next_(first)
        , step_(step) {}
    LocalTimestamp now() const override { return {next_.fetch_add(step_)}; }

private:
    mutable std::atomic<int64_t> next_;
    const int64_t step_;
};

struct Delivery {
    Packet packet;
    LocalTimestamp arrival;
    bool operator==(const Delivery&) const = default;
};

struct SessionPumpTest : ::testing::Test {
    SessionPump makePump(std::shared_ptr<const TimestampSource> timestamps) {
        return SessionPump(pair.a, std::move(timestamps), std::make_shared<OutboundSequencer>());
    }
    // A handler that records what it is given.
    SessionPump::PacketHandler recorder() {
        return [this](Packet packet, LocalTimestamp arrival) -> asio::awaitable<void> {
            delivered.push_back({std::move(packet), arrival});
            co_return;
        };
    }
    void peerSends(Packet packet) {
        ASSERT_TRUE(vt.probe(pair.b->sendPacket(std::move(packet)))->succeeded());
    }
    Packet peerReceives() {
        auto p = vt.probe(pair.b->receivePacket());
        EXPECT_TRUE(p->succeeded());
        return p->value.value_or(Packet{});
    }

    VirtualTime vt;
    LoopbackTransport::Pair pair = LoopbackTransport::makePair();
    std::shared_ptr<ManualTimestampSource> manual = std::make_shared<ManualTimestampSource>(1000);
    std::vector<Delivery> delivered;
};

TEST_F(SessionPumpTest, SendNumbersPerKindAndStampsWithTheSource) {
    auto pump = makePump(manual);
    EXPECT_EQ(pump.now(), LocalTimestamp{1000});
    for (int64_t at : {10, 20}) {
        manual->set(at);
        EXPECT_TRUE(vt.probe(pump.send(PointerFrame{}))->succeeded());
    }
    EXPECT_TRUE(vt.probe(pump.send(Heartbeat{7}))->succeeded());
    EXPECT_EQ(peerReceives(), (Packet{1, 10, PointerFrame{}}));
    EXPECT_EQ(peerReceives(), (Packet{2, 20, PointerFrame{}}));
    EXPECT_EQ(peerReceives(), (Packet{1, 20, Heartbeat{7}}));
}

TEST_F(SessionPumpTest, SendFailureReachesTheCaller) {
    auto link = std::make_shared<test::RecordingTransport>();
    link->failSends(std::make_exception_ptr(TransportError::unreachable()));
    SessionPump pump(link, manual, std::make_shared<OutboundSequencer>());
    auto p = vt.probe(pump.send(Heartbeat{}));
    ASSERT_TRUE(p->finished && p->error);
    EXPECT_THROW(std::rethrow_exception(p->error), TransportError);
}

// The reply carries the request's originate time and two fresh readings; the arrival stamp is not reused.
TEST_F(SessionPumpTest, TimeSyncIsAnsweredByThePumpNotTheHandler) {
    struct Case {
        const char* name;
        std::shared_ptr<const TimestampSource> timestamps;
        Packet expected;
    };
    const std::vector<Case> cases{
        {"fixed clock",
         std::make_shared<ManualTimestampSource>(1000),
         {1, 1000, TimeSyncReply{123, 1000, 1000}}},
        // 1000 is the arrival reading, 1001 the receive and 1002 the transmit reading.
        {"moving clock",
         std::make_shared<SteppingTimestamps>(1000, 1),
         {1, 1001, TimeSyncReply{123, 1001, 1002}}},
    };
    for (const auto& c : cases) {
        pair = LoopbackTransport::makePair();
        delivered.clear();
        auto run = vt.probe(makePump(c.timestamps).run(recorder()));
        peerSends({9, 555, TimeSyncRequest{123}});
        EXPECT_EQ(peerReceives(), c.expected) << c.name;
        EXPECT_TRUE(delivered.empty()) << c.name;
        EXPECT_FALSE(run->finished) << c.name;
        run->cancel();
        vt.runUntilIdle();
    }
}

TEST_F(SessionPumpTest, DirectTimeSyncAnswerMatchesTheLoopsAndIgnoresSendFailure) {
    auto pump = makePump(manual);
    EXPECT_TRUE(vt.probe(pump.answerTimeSync(TimeSyncRequest{-5}))->succeeded());
    EXPECT_EQ(peerReceives(), (Packet{1, 1000, TimeSyncReply{-5, 1000, 1000}}));

    auto link = std::make_shared<test::RecordingTransport>();
    link->failSends(std::make_exception_ptr(TransportError::closed()));
    SessionPump failing(link, manual, std::make_shared<OutboundSequencer>());
    EXPECT_TRUE(vt.probe(failing.answerTimeSync(TimeSyncRequest{1}))->succeeded());
}

TEST_F(SessionPumpTest, FailedTimeSyncReplyDoesNotStopTheLoop) {
    auto link = std::make_shared<test::RecordingTransport>();
    link->failSends(std::make_exception_ptr(TransportError::backpressureDropped()));
    SessionPump pump(link, manual, std::make_shared<OutboundSequencer>());
    auto run = vt.probe(pump.run(recorder()));
    link->inbound.push(Datagram(Packet{1, 0, TimeSyncRequest{1}}, 10));
    link->inbound.push(Datagram(Packet{1, 0, Heartbeat{4}}, 10));
    vt.runUntilIdle();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].packet.payload, Payload(Heartbeat{4}));
    EXPECT_FALSE(run->finished);
    run->cancel();
    vt.runUntilIdle();
    EXPECT_EQ(run->value, SessionEndReason::cancelled());
}

TEST_F(SessionPumpTest, GoodbyeIsHandedOverThenEndsTheLoop) {
    auto run = vt.probe(makePump(manual).run(recorder()));
    peerSends({1, 1, Heartbeat{1}});
    manual->set(2000);
    peerSends({1, 2, PointerFrame{}});
    peerSends({1, 3, Goodbye{2}});
    peerSends({2, 4, Heartbeat{2}});
    ASSERT_TRUE(run->succeeded());
    EXPECT_EQ(*run->value, SessionEndReason::peerSaidGoodbye());
    EXPECT_EQ(run->value->description(), "peer said goodbye");
    const std::vector<Delivery> expected{
        {{1, 1, Heartbeat{1}}, {1000}}, {{1, 2, PointerFrame{}}, {2000}}, {{1, 3, Goodbye{2}}, {2000}}};
    EXPECT_EQ(delivered, expected);
    // Nothing after the goodbye was taken off the link.
    auto rest = vt.probe(pair.a->receivePacket());
    EXPECT_EQ(rest->value, (Packet{2, 4, Heartbeat{2}}));
}

// The next packet is received only once the handler has returned, so its arrival stamp is later.
TEST_F(SessionPumpTest, HandlerIsAwaitedBeforeTheNextReceive) {
    auto pump = makePump(std::make_shared<test::ClockTimestamps>(vt.clock));
    SessionPump::PacketHandler slow = [this](Packet packet, LocalTimestamp arrival) -> asio::awaitable<void> {
        delivered.push_back({std::move(packet), arrival});
        co_await vt.clock.sleepFor(1s);
    };
    auto run = vt.probe(pump.run(slow));
    peerSends({1, 0, Heartbeat{1}});
    peerSends({2, 0, Heartbeat{2}});
    ASSERT_EQ(delivered.size(), 1u);
    vt.clock.advance(1s);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].arrival, LocalTimestamp{0});
    EXPECT_EQ(delivered[1].arrival, LocalTimestamp{1'000'000'000});
    EXPECT_EQ(delivered[1].packet.payload, Payload(Heartbeat{2}));

    run->cancel(); // inside the handler's sleep
    vt.runUntilIdle();
    EXPECT_EQ(run->value, SessionEndReason::cancelled());
}

TEST_F(SessionPumpTest, LinkFailuresEndTheLoopWithTheErrorsText) {
    const std::vector<uint8_t> garbage{0x56, 0x45, 10};
    std::string garbageError;
    try {
        PacketCodec::decode(garbage);
    } catch (const ProtocolError& e) {
        garbageError = e.description();
    }
    ASSERT_FALSE(garbageError.empty());
    const Datagram frameOnTheWrongLane(Channel::reliable, Datagram(Packet{1, 0, PointerFrame{}}, 10).bytes);

    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(Transport&)> fail;
        std::string description;
    };
    const std::vector<Case> cases{
        {"peer closes", [](Transport& peer) { return peer.close(); }, "link failed: closed"},
        {"undecodable",
         [&](Transport& peer) {
             return peer.sendDatagram({Channel::reliable, garbage});
         },
         "link failed: " + garbageError},
        {"wrong lane", [&](Transport& peer) { return peer.sendDatagram(frameOnTheWrongLane); },
         "link failed: " +
             ProtocolError::wrongChannel(MessageType::pointerFrame, Channel::reliable, Channel::unreliable)
                 .description()},
    };
    for (const auto& c : cases) {
        pair = LoopbackTransport::makePair();
        auto run = vt.probe(makePump(manual).run(recorder()));
        EXPECT_TRUE(vt.probe(c.fail(*pair.b))->succeeded()) << c.name;
        ASSERT_TRUE(run->succeeded()) << c.name;
        EXPECT_EQ(run->value->kind, SessionEndReason::Kind::linkFailed) << c.name;
        EXPECT_EQ(run->value->description(), c.description) << c.name;
    }
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SessionPumpTest, CancellationEndsTheLoopEvenWhenItRacesAFailure) {
    for (bool failFirst : {false, true}) {
        auto link = std::make_shared<test::RecordingTransport>();
        SessionPump pump(link, manual, std::make_shared<OutboundSequencer>());
        auto run = vt.probe(pump.run(recorder()));
        ASSERT_FALSE(run->finished);
        // Closing the inbound queue completes the waiting receive with `closed`, to be delivered after the
        // cancellation that follows in the same turn of the context.
        asio::post(vt.io, [&] {
            if (failFirst) link->inbound.finish();
            run->cancel();
        });
        vt.runUntilIdle();
        ASSERT_TRUE(run->succeeded()) << failFirst;
        EXPECT_EQ(*run->value, SessionEndReason::cancelled()) << failFirst;
    }
}

TEST(SessionEndReasonTest, Descriptions) {
    EXPECT_EQ(SessionEndReason::linkFailed("closed").description(), "link failed: closed");
    EXPECT_EQ(SessionEndReason::linkFailed("").description(), "link failed: ");
    EXPECT_EQ(SessionEndReason::peerSaidGoodbye().description(), "peer said goodbye");
    EXPECT_EQ(SessionEndReason::cancelled().description(), "cancelled");
    EXPECT_NE(SessionEndReason::linkFailed("a"), SessionEndReason::linkFailed("b"));
}

} // namespace
} // namespace velto
