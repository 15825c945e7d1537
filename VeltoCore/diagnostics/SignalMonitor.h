#pragma once

// Which message kinds are arriving from the phone right now, for the signal panel: per kind the
// last arrival and a count, beside the touch flag and the last pointer sample.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/wire/MessageType.h"
#include "VeltoCore/wire/Messages.h"

#include <array>
#include <cstdint>
#include <optional>

namespace velto {

struct SignalMonitor {
    static constexpr double liveWindowSeconds = 0.1;
    static constexpr std::array<MessageType, 7> watched{
        MessageType::pointerFrame, MessageType::gestureBoundary, MessageType::scrollFrame,
        MessageType::swipeFrame,   MessageType::pinchFrame,      MessageType::heartbeat,
        MessageType::timeSyncReply};

    struct Reading {
        MessageType type = MessageType::pointerFrame;
        std::optional<double> secondsSinceLast;
        bool isLive = false;
        int64_t count = 0;

        MessageType id() const { return type; }
        bool operator==(const Reading&) const = default;
    };

    // Indexed by the one-byte kind, so noting a message never allocates.
    std::array<std::optional<double>, 256> lastSeen{};
    std::array<int64_t, 256> counts{};
    bool isTouchDown = false;
    std::optional<Vec2> lastPoint;

    void saw(MessageType type, double atSeconds) {
        lastSeen[rawValue(type)] = atSeconds;
        ++counts[rawValue(type)];
    }
    void touch(GestureEdge edge) { isTouchDown = edge == GestureEdge::began; }
    void point(Vec2 p) { lastPoint = p; }
    void reset() { *this = SignalMonitor{}; }

    // The watched kinds, in order; a message exactly 0.1 s old is still live.
    std::array<Reading, 7> readings(double nowSeconds) const;

    bool operator==(const SignalMonitor&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::SignalMonitor::Reading> {
    std::size_t operator()(const velto::SignalMonitor::Reading& r) const noexcept {
        std::size_t seed = std::hash<uint8_t>{}(velto::rawValue(r.type));
        velto::hashCombine(seed, r.secondsSinceLast ? velto::hashDouble(*r.secondsSinceLast) : 0x5a);
        velto::hashCombine(seed, std::hash<bool>{}(r.isLive));
        velto::hashCombine(seed, std::hash<int64_t>{}(r.count));
        return seed;
    }
};
