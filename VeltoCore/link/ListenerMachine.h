#pragma once

// The hub's listener and session life as a pure state machine: the owner stores the new state, then runs the
// effects in order.

#include "VeltoCore/base/InputModel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

enum class ListenerState { stopped, listening, admitting, serving, admittingWhileServing, failed };
inline constexpr std::array<ListenerState, 6> kAllListenerStates{ListenerState::stopped,
                                                                 ListenerState::listening,
                                                                 ListenerState::admitting,
                                                                 ListenerState::serving,
                                                                 ListenerState::admittingWhileServing,
                                                                 ListenerState::failed};

enum class ListenerEvent {
    startRequested,
    stopRequested,
    listenerFailed,
    peerConnected,
    peerAdmitted,
    admissionEnded,
    sessionEnded,
    peerRevoked,
    pairingWindowOpening,
};
inline constexpr std::array<ListenerEvent, 9> kAllListenerEvents{
    ListenerEvent::startRequested, ListenerEvent::stopRequested, ListenerEvent::listenerFailed,
    ListenerEvent::peerConnected,  ListenerEvent::peerAdmitted,  ListenerEvent::admissionEnded,
    ListenerEvent::sessionEnded,   ListenerEvent::peerRevoked,   ListenerEvent::pairingWindowOpening};

enum class ListenerEffect {
    startListening,
    stopListening,
    dropLink,
    releaseAllInput,
    endSession,
    notifyServing,
    notifyIdle,
};

struct ListenerOutcome {
    ListenerState state;
    std::vector<ListenerEffect> effects;

    bool operator==(const ListenerOutcome&) const = default;
};

struct ListenerMachine {
    ListenerState state = ListenerState::stopped;

    ListenerMachine() = default;
    explicit ListenerMachine(ListenerState state)
        : state(state) {}

    // None: the event is ignored in that state.
    static std::optional<ListenerOutcome> transition(ListenerState from, ListenerEvent event);
    // Stores the new state when the event is accepted; returns the outcome unchanged.
    std::optional<ListenerOutcome> handle(ListenerEvent event);

    bool operator==(const ListenerMachine&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::ListenerOutcome> {
    std::size_t operator()(const velto::ListenerOutcome& o) const noexcept {
        std::size_t seed = std::hash<velto::ListenerState>{}(o.state);
        velto::hashCombine(seed, std::hash<std::size_t>{}(o.effects.size()));
        for (auto e : o.effects)
            velto::hashCombine(seed, std::hash<velto::ListenerEffect>{}(e));
        return seed;
    }
};
template <> struct std::hash<velto::ListenerMachine> {
    std::size_t operator()(const velto::ListenerMachine& m) const noexcept {
        return std::hash<velto::ListenerState>{}(m.state);
    }
};
