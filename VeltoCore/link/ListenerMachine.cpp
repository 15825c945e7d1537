#include "VeltoCore/link/ListenerMachine.h"

namespace velto {

std::optional<ListenerOutcome> ListenerMachine::transition(ListenerState from, ListenerEvent event) {
    using S = ListenerState;
    using E = ListenerEvent;
    using F = ListenerEffect;
    // A live session always lets go of the input before it ends.
    const auto endLive = [](std::initializer_list<F> then) {
        std::vector<F> effects{F::releaseAllInput, F::endSession, F::notifyIdle};
        effects.insert(effects.end(), then);
        return effects;
    };
    const auto to = [](S state, std::vector<F> effects) {
        return std::optional<ListenerOutcome>(ListenerOutcome{state, std::move(effects)});
    };

    switch (from) {
    case S::stopped:
        if (event == E::startRequested) return to(S::listening, {F::startListening});
        break;
    case S::listening:
        switch (event) {
        case E::stopRequested:
            return to(S::stopped, {F::stopListening});
        case E::listenerFailed:
            return to(S::failed, {F::stopListening});
        case E::peerConnected:
            return to(S::admitting, {});
        default:
            break;
        }
        break;
    case S::admitting:
        switch (event) {
        case E::stopRequested:
            return to(S::stopped, {F::dropLink, F::stopListening});
        case E::listenerFailed:
            return to(S::failed, {F::dropLink, F::stopListening});
        case E::peerAdmitted:
            return to(S::serving, {F::notifyServing});
        case E::admissionEnded:
            return to(S::listening, {F::dropLink});
        default:
            break;
        }
        break;
    case S::serving:
        switch (event) {
        case E::stopRequested:
            return to(S::stopped, endLive({F::stopListening}));
        case E::listenerFailed:
            return to(S::failed, endLive({F::stopListening}));
        case E::peerConnected:
            return to(S::admittingWhileServing, {});
        case E::peerAdmitted:
            return to(S::serving, {F::releaseAllInput, F::endSession, F::notifyServing});
        case E::sessionEnded:
        case E::peerRevoked:
        case E::pairingWindowOpening:
            return to(S::listening, endLive({}));
        default:
            break;
        }
        break;
    case S::admittingWhileServing:
        switch (event) {
        case E::stopRequested:
            return to(S::stopped, endLive({F::dropLink, F::stopListening}));
        case E::listenerFailed:
            return to(S::failed, endLive({F::dropLink, F::stopListening}));
        case E::peerAdmitted:
            return to(S::serving, {F::releaseAllInput, F::endSession, F::notifyServing});
        case E::admissionEnded:
            return to(S::serving, {F::dropLink});
        case E::sessionEnded:
        case E::peerRevoked:
            return to(S::admitting, endLive({}));
        case E::pairingWindowOpening:
            return to(S::listening, endLive({F::dropLink}));
        default:
            break;
        }
        break;
    case S::failed:
        if (event == E::startRequested) return to(S::listening, {F::startListening});
        if (event == E::stopRequested) return to(S::stopped, {});
        break;
    }
    return std::nullopt;
}

std::optional<ListenerOutcome> ListenerMachine::handle(ListenerEvent event) {
    auto outcome = transition(state, event);
    if (outcome) state = outcome->state;
    return outcome;
}

} // namespace velto
