#include "VeltoCore/link/ConnectionMachine.h"

#include <gtest/gtest.h>
#include <limits>
#include <map>

namespace velto {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;
using K = ConnectionEffect::Kind;
using Effects = std::vector<ConnectionEffect>;

ConnectionEffect retry(int64_t attempt) {
    return ConnectionEffect::scheduleReconnect(attempt);
}

// Every accepted pair with a count of 5 before the event.
std::map<std::pair<S, E>, TransitionOutcome> acceptedAtFive() {
    const Effects down{K::releaseAllInput, K::stopHeartbeat, K::closeTransport, K::notifyDisconnected};
    Effects downRetry = down;
    downRetry.push_back(retry(6));
    return {
        {{S::disconnected, E::startRequested}, {S::searching, {K::startDiscovery}}},
        {{S::searching, E::stopRequested}, {S::disconnected, {K::stopDiscovery}}},
        {{S::searching, E::peerFound}, {S::connecting, {K::stopDiscovery, K::openTransport}}},
        {{S::searching, E::appBackgrounded}, {S::suspended, {K::stopDiscovery}}},
        {{S::connecting, E::stopRequested}, {S::disconnected, {K::closeTransport}}},
        {{S::connecting, E::peerLost}, {S::reconnecting, {K::closeTransport, retry(6)}}},
        {{S::connecting, E::transportConnected}, {S::handshaking, {K::beginHandshake}}},
        {{S::connecting, E::transportFailed}, {S::reconnecting, {K::closeTransport, retry(6)}}},
        {{S::connecting, E::appBackgrounded}, {S::suspended, {K::closeTransport}}},
        {{S::handshaking, E::stopRequested}, {S::disconnected, {K::closeTransport}}},
        {{S::handshaking, E::peerLost}, {S::reconnecting, {K::closeTransport, retry(6)}}},
        {{S::handshaking, E::transportFailed}, {S::reconnecting, {K::closeTransport, retry(6)}}},
        {{S::handshaking, E::handshakeSucceeded}, {S::connected, {K::startHeartbeat, K::notifyConnected}}},
        {{S::handshaking, E::handshakeRejected}, {S::failed, {K::closeTransport, K::notifyDisconnected}}},
        {{S::handshaking, E::appBackgrounded}, {S::suspended, {K::closeTransport}}},
        {{S::connected, E::stopRequested}, {S::disconnected, down}},
        {{S::connected, E::peerLost}, {S::reconnecting, downRetry}},
        {{S::connected, E::transportFailed}, {S::reconnecting, downRetry}},
        {{S::connected, E::heartbeatTimeout}, {S::reconnecting, downRetry}},
        {{S::connected, E::appBackgrounded}, {S::suspended, down}},
        {{S::reconnecting, E::stopRequested}, {S::disconnected, {}}},
        {{S::reconnecting, E::backoffElapsed}, {S::searching, {K::startDiscovery}}},
        {{S::reconnecting, E::appBackgrounded}, {S::suspended, {}}},
        {{S::suspended, E::stopRequested}, {S::disconnected, {}}},
        {{S::suspended, E::appForegrounded}, {S::searching, {K::startDiscovery}}},
        {{S::failed, E::startRequested}, {S::searching, {K::startDiscovery}}},
        {{S::failed, E::stopRequested}, {S::disconnected, {}}},
    };
}

TEST(ConnectionMachineTest, EveryStateAndEvent) {
    const auto expected = acceptedAtFive();
    for (S state : kAllConnectionStates) {
        for (E event : kAllConnectionEvents) {
            const auto it = expected.find({state, event});
            const auto outcome = ConnectionMachine::transition(state, event, 5);
            ConnectionMachine machine(state, 5);
            EXPECT_EQ(machine.handle(event), outcome);
            if (it == expected.end()) {
                EXPECT_EQ(outcome, std::nullopt) << int(state) << " on " << int(event);
                EXPECT_EQ(machine, ConnectionMachine(state, 5));
                continue;
            }
            EXPECT_EQ(outcome, it->second) << int(state) << " on " << int(event);
            // The count: 0 after a handshake or when stopped or failed, +1 on entering reconnecting.
            int64_t count = 5;
            if (event == E::handshakeSucceeded || it->second.state == S::disconnected ||
                it->second.state == S::failed)
                count = 0;
            else if (it->second.state == S::reconnecting && state != S::reconnecting)
                count = 6;
            EXPECT_EQ(machine, ConnectionMachine(it->second.state, count))
                << int(state) << " on " << int(event);
        }
    }
}

TEST(ConnectionMachineTest, ReconnectSequence) {
    ConnectionMachine m(S::connected, 0);
    EXPECT_EQ(m.handle(E::heartbeatTimeout),
              (TransitionOutcome{S::reconnecting,
                                 {K::releaseAllInput, K::stopHeartbeat, K::closeTransport,
                                  K::notifyDisconnected, retry(1)}}));
    EXPECT_EQ(m.reconnectAttempt, 1);
    EXPECT_EQ(m.handle(E::peerLost), std::nullopt);
    EXPECT_EQ(m.handle(E::backoffElapsed), (TransitionOutcome{S::searching, {K::startDiscovery}}));
    EXPECT_EQ(m.reconnectAttempt, 1);
    EXPECT_EQ(m.handle(E::peerFound),
              (TransitionOutcome{S::connecting, {K::stopDiscovery, K::openTransport}}));
    EXPECT_EQ(m.handle(E::transportFailed),
              (TransitionOutcome{S::reconnecting, {K::closeTransport, retry(2)}}));
    EXPECT_EQ(m.reconnectAttempt, 2);
    m.handle(E::backoffElapsed);
    m.handle(E::peerFound);
    m.handle(E::transportConnected);
    m.handle(E::handshakeSucceeded);
    EXPECT_EQ(m, ConnectionMachine(S::connected, 0));

    ConnectionMachine waiting(S::reconnecting, 4);
    EXPECT_EQ(waiting.handle(E::stopRequested), (TransitionOutcome{S::disconnected, {}}));
    EXPECT_EQ(waiting.reconnectAttempt, 0);

    ConnectionMachine rejected(S::handshaking, 3);
    EXPECT_EQ(rejected.handle(E::handshakeRejected),
              (TransitionOutcome{S::failed, {K::closeTransport, K::notifyDisconnected}}));
    EXPECT_EQ(rejected.reconnectAttempt, 0);
}

TEST(ConnectionMachineTest, CountSaturatesInsteadOfWrapping) {
    constexpr auto top = std::numeric_limits<int64_t>::max();
    ConnectionMachine m(S::connecting, top);
    EXPECT_EQ(m.handle(E::transportFailed),
              (TransitionOutcome{S::reconnecting, {K::closeTransport, retry(top)}}));
    EXPECT_EQ(m.reconnectAttempt, top);
}

TEST(ConnectionMachineTest, EffectsCompareAttemptsOnlyForReconnects) {
    EXPECT_EQ(retry(2), retry(2));
    EXPECT_NE(retry(2), retry(3));
    EXPECT_NE(retry(0), ConnectionEffect(K::startDiscovery));
    EXPECT_EQ(std::hash<ConnectionEffect>{}(retry(2)), std::hash<ConnectionEffect>{}(retry(2)));
    EXPECT_NE((TransitionOutcome{S::searching, {K::startDiscovery, K::openTransport}}),
              (TransitionOutcome{S::searching, {K::openTransport, K::startDiscovery}}));
}

} // namespace
} // namespace velto
