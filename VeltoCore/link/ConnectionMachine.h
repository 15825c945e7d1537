#pragma once

// The dialing side's link life as a pure state machine, with its count of reconnects since the last
// handshake.

#include "VeltoCore/base/InputModel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

enum class ConnectionState {
    disconnected,
    searching,
    connecting,
    handshaking,
    connected,
    reconnecting,
    suspended,
    failed
};
inline constexpr std::array<ConnectionState, 8> kAllConnectionStates{
    ConnectionState::disconnected, ConnectionState::searching, ConnectionState::connecting,
    ConnectionState::handshaking,  ConnectionState::connected, ConnectionState::reconnecting,
    ConnectionState::suspended,    ConnectionState::failed};

enum class ConnectionEvent {
    startRequested,
    stopRequested,
    peerFound,
    peerLost,
    transportConnected,
    transportFailed,
    handshakeSucceeded,
    handshakeRejected,
    heartbeatTimeout,
    backoffElapsed,
    appBackgrounded,
    appForegrounded,
};
inline constexpr std::array<ConnectionEvent, 12> kAllConnectionEvents{
    ConnectionEvent::startRequested,     ConnectionEvent::stopRequested,
    ConnectionEvent::peerFound,          ConnectionEvent::peerLost,
    ConnectionEvent::transportConnected, ConnectionEvent::transportFailed,
    ConnectionEvent::handshakeSucceeded, ConnectionEvent::handshakeRejected,
    ConnectionEvent::heartbeatTimeout,   ConnectionEvent::backoffElapsed,
    ConnectionEvent::appBackgrounded,    ConnectionEvent::appForegrounded};

struct ConnectionEffect {
    enum class Kind {
        startDiscovery,
        stopDiscovery,
        openTransport,
        closeTransport,
        beginHandshake,
        startHeartbeat,
        stopHeartbeat,
        releaseAllInput,
        scheduleReconnect,
        notifyConnected,
        notifyDisconnected,
    };

    Kind kind;
    int64_t attempt = 0; // only for scheduleReconnect

    constexpr ConnectionEffect(Kind kind)
        : kind(kind) {}
    static constexpr ConnectionEffect scheduleReconnect(int64_t attempt) {
        ConnectionEffect e(Kind::scheduleReconnect);
        e.attempt = attempt;
        return e;
    }
    constexpr bool operator==(const ConnectionEffect& o) const {
        return kind == o.kind && (kind != Kind::scheduleReconnect || attempt == o.attempt);
    }
};

struct TransitionOutcome {
    ConnectionState state;
    std::vector<ConnectionEffect> effects;
    bool operator==(const TransitionOutcome&) const = default;
};

struct ConnectionMachine {
    ConnectionState state = ConnectionState::disconnected;
    int64_t reconnectAttempt = 0;

    ConnectionMachine() = default;
    ConnectionMachine(ConnectionState state, int64_t reconnectAttempt)
        : state(state)
        , reconnectAttempt(reconnectAttempt) {}

    // None: the event is ignored in that state. `reconnectAttempt` is the count before this event.
    static std::optional<TransitionOutcome> transition(ConnectionState from, ConnectionEvent event,
                                                       int64_t reconnectAttempt);
    // Applies an accepted transition and updates the reconnect count.
    std::optional<TransitionOutcome> handle(ConnectionEvent event);

    bool operator==(const ConnectionMachine&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::ConnectionEffect> {
    std::size_t operator()(const velto::ConnectionEffect& e) const noexcept {
        std::size_t seed = std::hash<velto::ConnectionEffect::Kind>{}(e.kind);
        if (e.kind == velto::ConnectionEffect::Kind::scheduleReconnect)
            velto::hashCombine(seed, std::hash<int64_t>{}(e.attempt));
        return seed;
    }
};
template <> struct std::hash<velto::TransitionOutcome> {
    std::size_t operator()(const velto::TransitionOutcome& o) const noexcept {
        std::size_t seed = std::hash<velto::ConnectionState>{}(o.state);
        velto::hashCombine(seed, o.effects.size());
        for (const auto& e : o.effects)
            velto::hashCombine(seed, std::hash<velto::ConnectionEffect>{}(e));
        return seed;
    }
};
template <> struct std::hash<velto::ConnectionMachine> {
    std::size_t operator()(const velto::ConnectionMachine& m) const noexcept {
        std::size_t seed = std::hash<velto::ConnectionState>{}(m.state);
        velto::hashCombine(seed, std::hash<int64_t>{}(m.reconnectAttempt));
        return seed;
    }
};
