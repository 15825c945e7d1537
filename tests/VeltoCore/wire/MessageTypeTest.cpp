#include "VeltoCore/wire/Payload.h"

#include <gtest/gtest.h>
#include <set>

namespace velto {
namespace {

TEST(MessageTypeTest, EveryKindMapsBackToItselfInDeclarationOrder) {
    ASSERT_EQ(kAllMessageTypes.size(), 36u);
    for (MessageType t : kAllMessageTypes)
        EXPECT_EQ(messageTypeFromRaw(rawValue(t)), t) << name(t);
    // Declaration order is not code order.
    EXPECT_EQ(kAllMessageTypes[9], MessageType::sliderSet);
    EXPECT_EQ(kAllMessageTypes[10], MessageType::pinchFrame);
    EXPECT_EQ(kAllMessageTypes[11], MessageType::releaseAll);
    EXPECT_EQ(kAllMessageTypes[12], MessageType::dockPress);
    EXPECT_EQ(kAllMessageTypes[13], MessageType::railPress);
    EXPECT_EQ(kAllMessageTypes[14], MessageType::heartbeat);
    EXPECT_EQ(kAllMessageTypes[35], MessageType::goodbye);
}

TEST(MessageTypeTest, CodesThatNameNoKind) {
    for (int code = 0; code < 256; ++code) {
        bool listed = false;
        for (MessageType t : kAllMessageTypes)
            listed |= rawValue(t) == code;
        EXPECT_EQ(messageTypeFromRaw(uint8_t(code)).has_value(), listed) << code;
    }
    for (uint8_t code : {0x00, 0x05, 0x17, 0x44, 0x7E, 0x80, 0xFF})
        EXPECT_FALSE(messageTypeFromRaw(code)) << +code;
    EXPECT_EQ(messageTypeFromRaw(0x7F), MessageType::goodbye);
    EXPECT_EQ(messageTypeFromRaw(0x61), MessageType::pathReport);
    EXPECT_EQ(messageTypeFromRaw(0x1F), MessageType::releaseAll);
}

TEST(MessageTypeTest, IdempotencyKeyKindsAreExactlyTheSix) {
    const std::set<MessageType> six{
        MessageType::hello,           MessageType::helloAck,   MessageType::pairingChallenge,
        MessageType::pairingResponse, MessageType::deckAction, MessageType::deckActionAck};
    for (MessageType t : kAllMessageTypes)
        EXPECT_EQ(semantics(t).requiresIdempotencyKey(), six.count(t) == 1) << name(t);
}

TEST(MessageTypeTest, SemanticsOfNotableKinds) {
    EXPECT_EQ(semantics(MessageType::sliderSet).channel, Channel::unreliable);
    EXPECT_EQ(semantics(MessageType::sliderSet).ordering, Ordering::newestWins);
    for (MessageType t : {MessageType::releaseAll, MessageType::deckRequest}) {
        EXPECT_EQ(semantics(t).channel, Channel::reliable);
        EXPECT_TRUE(semantics(t).carriesAbsoluteState);
    }
    EXPECT_EQ(semantics(MessageType::goodbye).channel, Channel::reliable);
    EXPECT_EQ(semantics(MessageType::goodbye).lossRecovery, LossRecovery::none);
    EXPECT_EQ(semantics(MessageType::timeSyncReply),
              (DeliverySemantics{Channel::unreliable, Ordering::none, DuplicatePolicy::dropBySequence,
                                 LossRecovery::none, false}));
    EXPECT_EQ(semantics(MessageType::heartbeatAck).lossRecovery, LossRecovery::timeoutTriggersReconnect);
    EXPECT_FALSE(semantics(MessageType::gestureBoundary).carriesAbsoluteState);
    EXPECT_EQ(semantics(MessageType::gestureBoundary).channel, Channel::reliable);

    // Unreliable exactly for the stream, slider moves, heartbeats and time sync.
    int unreliable = 0;
    for (MessageType t : kAllMessageTypes)
        unreliable += semantics(t).channel == Channel::unreliable;
    EXPECT_EQ(unreliable, 10);
}

TEST(MessageTypeTest, SemanticsEqualityCoversAbsoluteState) {
    const DeliverySemantics a{Channel::reliable, Ordering::strict, DuplicatePolicy::harmless,
                              LossRecovery::retransmit, true};
    DeliverySemantics b = a;
    b.carriesAbsoluteState = false;
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<DeliverySemantics>{}(a), std::hash<DeliverySemantics>{}(b));
}

TEST(MessageTypeTest, ChannelRawValues) {
    EXPECT_EQ(channelFromRaw(0), Channel::unreliable);
    EXPECT_EQ(channelFromRaw(1), Channel::reliable);
    EXPECT_FALSE(channelFromRaw(2));
}

TEST(MessageTypeTest, IntroducedIn) {
    const std::set<MessageType> newer{MessageType::railPress, MessageType::dockRail, MessageType::railRunning,
                                      MessageType::pathReport};
    for (MessageType t : kAllMessageTypes)
        EXPECT_EQ(introducedIn(t), newer.count(t) ? 10 : 8) << name(t);
}

TEST(PayloadTest, EveryAlternativeMapsToTheKindOfItsName) {
    std::set<MessageType> seen;
    for (MessageType t : detail::kPayloadTypes)
        seen.insert(t);
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(payloadType(Payload{SliderSetMessage{}}), MessageType::sliderSet);
    EXPECT_EQ(payloadType(Payload{DockPressMessage{}}), MessageType::dockPress);
    EXPECT_EQ(payloadType(Payload{PinchFrame{}}), MessageType::pinchFrame);
    EXPECT_EQ(payloadType(Payload{Goodbye{}}), MessageType::goodbye);
    const Packet p{3, 5, Payload{PointerFrame{}}};
    EXPECT_EQ(p.type(), MessageType::pointerFrame);
    EXPECT_EQ(p.semantics().channel, Channel::unreliable);
}

TEST(PayloadTest, IdempotencyKeyOfTheSixKinds) {
    const IdempotencyKey k{1, 2};
    EXPECT_EQ(idempotencyKey(Payload{Hello{.idempotencyKey = k}}), k);
    EXPECT_EQ(idempotencyKey(Payload{PairingResponse{{}, k}}), k);
    EXPECT_EQ(idempotencyKey(Payload{DeckActionAck{4, true, k}}), k);
    EXPECT_FALSE(idempotencyKey(Payload{Heartbeat{1}}));
    EXPECT_FALSE(idempotencyKey(Payload{DockPressMessage{}}));
}

TEST(IdempotencyKeyTest, TextIsLowercaseHexHighFirst) {
    EXPECT_EQ((IdempotencyKey{0xABCDEF, 1}).hexString(), "0000000000abcdef0000000000000001");
    EXPECT_EQ(IdempotencyKey::zero().hexString(), std::string(32, '0'));
}

} // namespace
} // namespace velto
