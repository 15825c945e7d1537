#pragma once

// One message of any kind, and the packet that carries it.

#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/wire/Messages.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace velto {

// One alternative per message kind, in this order (not MessageType's).
using Payload =
    std::variant<Hello, HelloAck, PairingChallenge, PairingResponse, PointerFrame, GestureBoundary,
                 ScrollFrame, SwipeFrame, PinchFrame, PointerAbsolute, ReleaseAll, Heartbeat, HeartbeatAck,
                 TimeSyncRequest, TimeSyncReply, DeckAction, DeckActionAck, LinkPreferenceMessage,
                 GestureTuningMessage, ContextControlsMessage, DockDeckMessage, DockRunningMessage,
                 DeckBindingsMessage, DeckAppearanceMessage, TrackpadLookMessage, DisplayPaceMessage,
                 StripTileMessage, DockRailMessage, RailRunningMessage, DeckRequestMessage, PathReportMessage,
                 DockPressMessage, RailPressMessage, SliderStateMessage, SliderSetMessage, Goodbye>;
static_assert(std::variant_size_v<Payload> == 36);

namespace detail {
template <std::size_t... I>
constexpr std::array<MessageType, sizeof...(I)> payloadTypes(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, Payload>::messageType...};
}
inline constexpr auto kPayloadTypes = payloadTypes(std::make_index_sequence<std::variant_size_v<Payload>>{});
} // namespace detail

// The kind of the payload: each alternative maps to the kind of the same name.
inline MessageType payloadType(const Payload& p) {
    return detail::kPayloadTypes[p.index()];
}

// The key of the six kinds that carry one; none for every other kind.
inline std::optional<IdempotencyKey> idempotencyKey(const Payload& p) {
    return std::visit(
        [](const auto& m) -> std::optional<IdempotencyKey> {
            if constexpr (requires { m.idempotencyKey; })
                return m.idempotencyKey;
            else
                return std::nullopt;
        },
        p);
}

struct Packet {
    uint32_t sequence = 0;
    uint64_t timestamp = 0; // nanoseconds of the sender's monotonic clock
    Payload payload;

    MessageType type() const { return payloadType(payload); }
    DeliverySemantics semantics() const { return velto::semantics(type()); }
    RemoteTimestamp remoteSendTime() const { return RemoteTimestamp::fromWire(timestamp); }
    bool operator==(const Packet&) const = default;
};

} // namespace velto
