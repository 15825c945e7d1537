#include "VeltoMacKit/hub/HubStatus.h"

namespace velto {

std::string_view HubFailure::text(Doing doing) {
    switch (doing) {
    case Doing::startingTheListener:
        return "starting the listener";
    case Doing::savingAPairing:
        return "saving a pairing";
    case Doing::admittingAPeer:
        return "admitting a peer";
    }
    return "starting the listener";
}

std::optional<HubFailure::Doing> HubFailure::doingFromText(std::string_view text) {
    for (auto doing : {Doing::startingTheListener, Doing::savingAPairing, Doing::admittingAPeer})
        if (HubFailure::text(doing) == text) return doing;
    return std::nullopt;
}

HubFailure HubFailure::of(Doing doing, const std::exception_ptr& error) {
    return HubFailure{doing, ErrorAdvice::text(error, ErrorAdvice::LogLocation::macActivity),
                      ErrorAdvice::versionRecovery(error)};
}

HubStatus HubStatus::of(const std::optional<HubFailure>& failure, ListenerState state,
                        const std::optional<std::string>& pairingCode,
                        const std::optional<std::string>& connectedPeerName) {
    if (failure) return failed(*failure);
    switch (state) {
    case ListenerState::listening:
    case ListenerState::admitting:
        return pairingCode ? pairing(*pairingCode) : listening();
    case ListenerState::serving:
    case ListenerState::admittingWhileServing:
        return connected(connectedPeerName.value_or(""));
    case ListenerState::stopped:
    case ListenerState::failed:
        return idle();
    }
    return idle();
}

} // namespace velto
