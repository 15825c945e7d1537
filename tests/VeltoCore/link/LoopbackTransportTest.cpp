#include "VeltoCore/link/LoopbackTransport.h"

#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using test::Probe;
using test::VirtualTime;

Datagram reliable(uint8_t tag) {
    return {Channel::reliable, {tag}};
}
Datagram unreliable(uint8_t tag) {
    return {Channel::unreliable, {tag}};
}

template <typename T> bool failedWith(const Probe<T>& p, const TransportError& expected) {
    if (!p.finished || !p.error) return false;
    try {
        std::rethrow_exception(p.error);
    } catch (const TransportError& e) {
        return e == expected;
    } catch (...) {
    }
    return false;
}

Packet hello() {
    Hello h;
    h.protocolVersion = 10;
    h.deviceID = {1, 2};
    h.deviceName = "Phone";
    h.surfaceSize = {390, 844};
    h.idempotencyKey = {3, 4};
    return {7, 99, h};
}

struct LoopbackTransportTest : ::testing::Test {
    void send(Transport& from, Datagram d) {
        EXPECT_TRUE(vt.probe(from.sendDatagram(std::move(d)))->succeeded());
    }
    void close(Transport& t) { EXPECT_TRUE(vt.probe(t.close())->succeeded()); }
    void abort(Transport& t) { EXPECT_TRUE(vt.probe(t.abort())->succeeded()); }
    std::shared_ptr<Probe<Datagram>> receive(Transport& t) { return vt.probe(t.receive()); }

    VirtualTime vt;
    LoopbackTransport::Pair pair = LoopbackTransport::makePair();
};

TEST_F(LoopbackTransportTest, DeliversInOrderOnTheSameLane) {
    send(*pair.a, unreliable(1));
    send(*pair.a, reliable(2));
    EXPECT_EQ(*receive(*pair.b)->value, unreliable(1));
    EXPECT_EQ(*receive(*pair.b)->value, reliable(2));
    EXPECT_EQ(pair.a->sentCount(), 2);
    EXPECT_EQ(pair.b->sentCount(), 0);
}

TEST_F(LoopbackTransportTest, WaitingReceiverGetsTheNextSend) {
    auto p = receive(*pair.b);
    EXPECT_FALSE(p->finished);
    send(*pair.a, reliable(5));
    EXPECT_EQ(*p->value, reliable(5));
}

TEST_F(LoopbackTransportTest, PacketsRoundTrip) {
    EXPECT_TRUE(vt.probe(pair.a->sendPacket(hello()))->succeeded());
    auto p = vt.probe(pair.b->receivePacket());
    ASSERT_TRUE(p->succeeded());
    EXPECT_EQ(*p->value, hello());
}

TEST_F(LoopbackTransportTest, DefaultPacketSendIsVersion10OnTheKindsLane) {
    EXPECT_TRUE(vt.probe(pair.a->sendPacket(hello()))->succeeded());
    auto d = receive(*pair.b);
    ASSERT_TRUE(d->succeeded());
    EXPECT_EQ(d->value->channel, Channel::reliable);
    ASSERT_GE(d->value->bytes.size(), 16u);
    EXPECT_EQ(d->value->bytes[2], 10);
    EXPECT_EQ(*d->value, Datagram(hello(), 10));
}

TEST_F(LoopbackTransportTest, PacketOnTheWrongLaneIsRefusedAndConsumed) {
    Packet frame{1, 2, PointerFrame{}};
    send(*pair.a, Datagram(Channel::reliable, Datagram(frame, 10).bytes));
    send(*pair.a, Datagram(frame, 10));
    auto wrong = vt.probe(pair.b->receivePacket());
    ASSERT_TRUE(wrong->error);
    try {
        std::rethrow_exception(wrong->error);
    } catch (const ProtocolError& e) {
        EXPECT_EQ(e, ProtocolError::wrongChannel(MessageType::pointerFrame, Channel::reliable,
                                                 Channel::unreliable));
    }
    auto right = vt.probe(pair.b->receivePacket());
    ASSERT_TRUE(right->succeeded());
    EXPECT_EQ(*right->value, frame);
}

TEST_F(LoopbackTransportTest, ReceivingIntoAPacketReplacesItWholeAndChecksTheLane) {
    const Packet first{1, 2, PointerFrame{7, {{1, 1.5f, 2.5f}, {2, 3, 4}}, {}, {}, {}}};
    const Packet shorter{2, 3, PointerFrame{8, {{3, 5, 6}}, {}, {}, {}}};
    send(*pair.a, Datagram(first, 10));
    send(*pair.a, Datagram(shorter, 10));
    send(*pair.a, Datagram(hello(), 10));
    send(*pair.a, Datagram(Channel::reliable, Datagram(first, 10).bytes));
    send(*pair.a, Datagram(first, 10));

    Packet into;
    auto next = [&] { return vt.probe(pair.b->receivePacket(into)); };
    ASSERT_TRUE(next()->succeeded());
    EXPECT_EQ(into, first);
    ASSERT_TRUE(next()->succeeded());
    EXPECT_EQ(into, shorter); // no sample of the longer frame is left behind
    ASSERT_TRUE(next()->succeeded());
    EXPECT_EQ(into, hello());
    auto wrong = next();
    ASSERT_TRUE(wrong->finished && wrong->error);
    EXPECT_THROW(std::rethrow_exception(wrong->error), ProtocolError);
    ASSERT_TRUE(next()->succeeded());
    EXPECT_EQ(into, first);
}

TEST_F(LoopbackTransportTest, UndecodableDatagramFailsAndTheLinkStaysOpen) {
    send(*pair.a, reliable(1));
    send(*pair.a, Datagram(hello(), 10));
    auto bad = vt.probe(pair.b->receivePacket());
    EXPECT_TRUE(bad->finished && bad->error);
    EXPECT_THROW(std::rethrow_exception(bad->error), ProtocolError);
    EXPECT_TRUE(vt.probe(pair.b->receivePacket())->succeeded());
}

TEST_F(LoopbackTransportTest, CloseDrainsThenFailsBothDirections) {
    for (uint8_t i = 1; i <= 3; ++i)
        send(*pair.a, reliable(i));
    close(*pair.a);
    EXPECT_TRUE(failedWith(*receive(*pair.a), TransportError::closed())); // nothing was sent to a
    for (uint8_t i = 1; i <= 3; ++i)
        EXPECT_EQ(receive(*pair.b)->value, reliable(i));
    EXPECT_TRUE(failedWith(*receive(*pair.b), TransportError::closed()));

    send(*pair.b, reliable(4)); // never fails, counted, dropped
    EXPECT_EQ(pair.b->sentCount(), 1);
    EXPECT_TRUE(failedWith(*receive(*pair.a), TransportError::closed()));
}

TEST_F(LoopbackTransportTest, AbortDiscardsBothDirections) {
    for (uint8_t i = 1; i <= 3; ++i)
        send(*pair.a, reliable(i));
    send(*pair.b, reliable(9));
    auto waiting = receive(*pair.a);
    EXPECT_TRUE(waiting->succeeded()); // b's datagram was already there
    auto parked = receive(*pair.a);
    abort(*pair.b);
    EXPECT_TRUE(failedWith(*parked, TransportError::closed()));
    EXPECT_TRUE(failedWith(*receive(*pair.b), TransportError::closed()));
}

} // namespace
} // namespace velto
