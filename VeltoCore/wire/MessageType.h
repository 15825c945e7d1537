#pragma once

// The message kinds of the wire, their one-byte codes and how a link carries each of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace velto {

// The lane of a link. The raw value is what a link uses to name it.
enum class Channel : uint8_t { unreliable = 0, reliable = 1 };
inline constexpr std::array<Channel, 2> kAllChannels{Channel::unreliable, Channel::reliable};
constexpr std::optional<Channel> channelFromRaw(uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return Channel(raw);
}
constexpr std::string_view name(Channel c) {
    return c == Channel::reliable ? "reliable" : "unreliable";
}

enum class Ordering : uint8_t { none, newestWins, strict };
enum class DuplicatePolicy : uint8_t { harmless, dropBySequence, dropByIdempotencyKey };
enum class LossRecovery : uint8_t { selfHealingNextFrame, retransmit, timeoutTriggersReconnect, none };

struct DeliverySemantics {
    Channel channel = Channel::reliable;
    Ordering ordering = Ordering::strict;
    DuplicatePolicy duplicates = DuplicatePolicy::harmless;
    LossRecovery lossRecovery = LossRecovery::retransmit;
    bool carriesAbsoluteState = false;

    constexpr bool requiresIdempotencyKey() const {
        return duplicates == DuplicatePolicy::dropByIdempotencyKey;
    }
    constexpr bool operator==(const DeliverySemantics&) const = default;
};

// The raw value is the wire code. Declaration order is not code order.
enum class MessageType : uint8_t {
    hello = 0x01,
    helloAck = 0x02,
    pairingChallenge = 0x03,
    pairingResponse = 0x04,
    pointerFrame = 0x10,
    gestureBoundary = 0x11,
    scrollFrame = 0x12,
    swipeFrame = 0x13,
    pointerAbsolute = 0x14,
    sliderSet = 0x15,
    pinchFrame = 0x16,
    releaseAll = 0x1F,
    dockPress = 0x42,
    railPress = 0x43,
    heartbeat = 0x20,
    heartbeatAck = 0x21,
    timeSyncRequest = 0x30,
    timeSyncReply = 0x31,
    deckAction = 0x40,
    deckActionAck = 0x41,
    linkPreference = 0x50,
    gestureTuning = 0x51,
    contextControls = 0x52,
    dockDeck = 0x53,
    sliderState = 0x54,
    dockRunning = 0x55,
    deckBindings = 0x56,
    deckAppearance = 0x57,
    trackpadLook = 0x58,
    displayPace = 0x59,
    stripTile = 0x5A,
    dockRail = 0x5B,
    railRunning = 0x5C,
    deckRequest = 0x60,
    pathReport = 0x61,
    goodbye = 0x7F,
};

// All 36 kinds in declaration order.
inline constexpr std::array<MessageType, 36> kAllMessageTypes{
    MessageType::hello,           MessageType::helloAck,        MessageType::pairingChallenge,
    MessageType::pairingResponse, MessageType::pointerFrame,    MessageType::gestureBoundary,
    MessageType::scrollFrame,     MessageType::swipeFrame,      MessageType::pointerAbsolute,
    MessageType::sliderSet,       MessageType::pinchFrame,      MessageType::releaseAll,
    MessageType::dockPress,       MessageType::railPress,       MessageType::heartbeat,
    MessageType::heartbeatAck,    MessageType::timeSyncRequest, MessageType::timeSyncReply,
    MessageType::deckAction,      MessageType::deckActionAck,   MessageType::linkPreference,
    MessageType::gestureTuning,   MessageType::contextControls, MessageType::dockDeck,
    MessageType::sliderState,     MessageType::dockRunning,     MessageType::deckBindings,
    MessageType::deckAppearance,  MessageType::trackpadLook,    MessageType::displayPace,
    MessageType::stripTile,       MessageType::dockRail,        MessageType::railRunning,
    MessageType::deckRequest,     MessageType::pathReport,      MessageType::goodbye,
};

constexpr uint8_t rawValue(MessageType t) {
    return uint8_t(t);
}

// The kind with this wire code, or none for a code that names no kind. A direct switch: runs for every
// packet.
constexpr std::optional<MessageType> messageTypeFromRaw(uint8_t code) {
    switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x1F:
    case 0x20:
    case 0x21:
    case 0x30:
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x57:
    case 0x58:
    case 0x59:
    case 0x5A:
    case 0x5B:
    case 0x5C:
    case 0x60:
    case 0x61:
    case 0x7F:
        return MessageType(code);
    default:
        return std::nullopt;
    }
}

// How a link carries the kind; only `channel` changes what the codec and the transports do.
constexpr DeliverySemantics semantics(MessageType t) {
    using enum MessageType;
    constexpr DeliverySemantics handshake{Channel::reliable, Ordering::strict,
                                          DuplicatePolicy::dropByIdempotencyKey, LossRecovery::retransmit,
                                          false};
    constexpr DeliverySemantics stream{Channel::unreliable, Ordering::newestWins, DuplicatePolicy::harmless,
                                       LossRecovery::selfHealingNextFrame, true};
    constexpr DeliverySemantics reliableEvent{Channel::reliable, Ordering::strict, DuplicatePolicy::harmless,
                                              LossRecovery::retransmit, false};
    constexpr DeliverySemantics reliableState{Channel::reliable, Ordering::strict, DuplicatePolicy::harmless,
                                              LossRecovery::retransmit, true};
    constexpr DeliverySemantics liveness{Channel::unreliable, Ordering::newestWins, DuplicatePolicy::harmless,
                                         LossRecovery::timeoutTriggersReconnect, true};
    constexpr DeliverySemantics timeSync{Channel::unreliable, Ordering::none, DuplicatePolicy::dropBySequence,
                                         LossRecovery::none, false};
    switch (t) {
    case hello:
    case helloAck:
    case pairingChallenge:
    case pairingResponse:
    case deckAction:
    case deckActionAck:
        return handshake;
    case pointerFrame:
    case scrollFrame:
    case swipeFrame:
    case pointerAbsolute:
    case sliderSet:
    case pinchFrame:
        return stream;
    case gestureBoundary:
    case dockPress:
    case railPress:
        return reliableEvent;
    case releaseAll:
    case linkPreference:
    case gestureTuning:
    case contextControls:
    case dockDeck:
    case sliderState:
    case dockRunning:
    case deckBindings:
    case deckAppearance:
    case trackpadLook:
    case displayPace:
    case stripTile:
    case dockRail:
    case railRunning:
    case deckRequest:
    case pathReport:
        return reliableState;
    case heartbeat:
    case heartbeatAck:
        return liveness;
    case timeSyncRequest:
    case timeSyncReply:
        return timeSync;
    case goodbye:
        return {Channel::reliable, Ordering::strict, DuplicatePolicy::harmless, LossRecovery::none, false};
    }
    return reliableEvent;
}

// The first wire version that carries the kind.
constexpr uint8_t introducedIn(MessageType t) {
    switch (t) {
    case MessageType::railPress:
    case MessageType::dockRail:
    case MessageType::railRunning:
    case MessageType::pathReport:
        return 10;
    default:
        return 8;
    }
}

// The case name, as logs and error descriptions show it.
constexpr std::string_view name(MessageType t) {
    using enum MessageType;
    switch (t) {
    case hello:
        return "hello";
    case helloAck:
        return "helloAck";
    case pairingChallenge:
        return "pairingChallenge";
    case pairingResponse:
        return "pairingResponse";
    case pointerFrame:
        return "pointerFrame";
    case gestureBoundary:
        return "gestureBoundary";
    case scrollFrame:
        return "scrollFrame";
    case swipeFrame:
        return "swipeFrame";
    case pointerAbsolute:
        return "pointerAbsolute";
    case sliderSet:
        return "sliderSet";
    case pinchFrame:
        return "pinchFrame";
    case releaseAll:
        return "releaseAll";
    case dockPress:
        return "dockPress";
    case railPress:
        return "railPress";
    case heartbeat:
        return "heartbeat";
    case heartbeatAck:
        return "heartbeatAck";
    case timeSyncRequest:
        return "timeSyncRequest";
    case timeSyncReply:
        return "timeSyncReply";
    case deckAction:
        return "deckAction";
    case deckActionAck:
        return "deckActionAck";
    case linkPreference:
        return "linkPreference";
    case gestureTuning:
        return "gestureTuning";
    case contextControls:
        return "contextControls";
    case dockDeck:
        return "dockDeck";
    case sliderState:
        return "sliderState";
    case dockRunning:
        return "dockRunning";
    case deckBindings:
        return "deckBindings";
    case deckAppearance:
        return "deckAppearance";
    case trackpadLook:
        return "trackpadLook";
    case displayPace:
        return "displayPace";
    case stripTile:
        return "stripTile";
    case dockRail:
        return "dockRail";
    case railRunning:
        return "railRunning";
    case deckRequest:
        return "deckRequest";
    case pathReport:
        return "pathReport";
    case goodbye:
        return "goodbye";
    }
    return "unknown";
}

} // namespace velto

template <> struct std::hash<velto::DeliverySemantics> {
    std::size_t operator()(const velto::DeliverySemantics& s) const noexcept {
        return std::size_t(s.channel) | std::size_t(s.ordering) << 8 | std::size_t(s.duplicates) << 16 |
               std::size_t(s.lossRecovery) << 24 | std::size_t(s.carriesAbsoluteState) << 32;
    }
};
