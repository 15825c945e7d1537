#include "VeltoCore/link/ConnectionMachine.h"

#include <limits>

namespace velto {
namespace {

// The count never wraps into a negative attempt, however many reconnects fail.
int64_t nextAttempt(int64_t n) {
    return n == std::numeric_limits<int64_t>::max() ? n : n + 1;
}

} // namespace

std::optional<TransitionOutcome> ConnectionMachine::transition(ConnectionState from, ConnectionEvent event,
                                                               int64_t reconnectAttempt) {
    using S = ConnectionState;
    using E = ConnectionEvent;
    using K = ConnectionEffect::Kind;
    const auto to = [](S state, std::vector<ConnectionEffect> effects) {
        return std::optional<TransitionOutcome>(TransitionOutcome{state, std::move(effects)});
    };
    const auto retry = ConnectionEffect::scheduleReconnect(nextAttempt(reconnectAttempt));
    // Leaving a live session: let go of the input before anything else.
    const std::vector<ConnectionEffect> down{K::releaseAllInput, K::stopHeartbeat, K::closeTransport,
                                             K::notifyDisconnected};
    const auto downThenRetry = [&] {
        auto effects = down;
        effects.push_back(retry);
        return effects;
    };

    switch (from) {
    case S::disconnected:
        if (event == E::startRequested) return to(S::searching, {K::startDiscovery});
        break;
    case S::searching:
        switch (event) {
        case E::stopRequested:
            return to(S::disconnected, {K::stopDiscovery});
        case E::peerFound:
            return to(S::connecting, {K::stopDiscovery, K::openTransport});
        case E::appBackgrounded:
            return to(S::suspended, {K::stopDiscovery});
        default:
            break;
        }
        break;
    case S::connecting:
        switch (event) {
        case E::stopRequested:
            return to(S::disconnected, {K::closeTransport});
        case E::peerLost:
        case E::transportFailed:
            return to(S::reconnecting, {K::closeTransport, retry});
        case E::transportConnected:
            return to(S::handshaking, {K::beginHandshake});
        case E::appBackgrounded:
            return to(S::suspended, {K::closeTransport});
        default:
            break;
        }
        break;
    case S::handshaking:
        switch (event) {
        case E::stopRequested:
            return to(S::disconnected, {K::closeTransport});
        case E::peerLost:
        case E::transportFailed:
            return to(S::reconnecting, {K::closeTransport, retry});
        case E::handshakeSucceeded:
            return to(S::connected, {K::startHeartbeat, K::notifyConnected});
        case E::handshakeRejected:
            return to(S::failed, {K::closeTransport, K::notifyDisconnected});
        case E::appBackgrounded:
            return to(S::suspended, {K::closeTransport});
        default:
            break;
        }
        break;
    case S::connected:
        switch (event) {
        case E::stopRequested:
            return to(S::disconnected, down);
        case E::peerLost:
        case E::transportFailed:
        case E::heartbeatTimeout:
            return to(S::reconnecting, downThenRetry());
        case E::appBackgrounded:
            return to(S::suspended, down);
        default:
            break;
        }
        break;
    case S::reconnecting:
        switch (event) {
        case E::stopRequested:
            return to(S::disconnected, {});
        case E::backoffElapsed:
            return to(S::searching, {K::startDiscovery});
        case E::appBackgrounded:
            return to(S::suspended, {});
        default:
            break;
        }
        break;
    case S::suspended:
        if (event == E::stopRequested) return to(S::disconnected, {});
        if (event == E::appForegrounded) return to(S::searching, {K::startDiscovery});
        break;
    case S::failed:
        if (event == E::startRequested) return to(S::searching, {K::startDiscovery});
        if (event == E::stopRequested) return to(S::disconnected, {});
        break;
    }
    return std::nullopt;
}

std::optional<TransitionOutcome> ConnectionMachine::handle(ConnectionEvent event) {
    auto outcome = transition(state, event, reconnectAttempt);
    if (!outcome) return outcome;
    if (event == ConnectionEvent::handshakeSucceeded || outcome->state == ConnectionState::disconnected ||
        outcome->state == ConnectionState::failed)
        reconnectAttempt = 0;
    else if (outcome->state == ConnectionState::reconnecting && state != ConnectionState::reconnecting)
        reconnectAttempt = nextAttempt(reconnectAttempt);
    state = outcome->state;
    return outcome;
}

} // namespace velto
