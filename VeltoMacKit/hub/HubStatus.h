#pragma once

// What the hub shows the user of itself: the last failure and the status the menu-bar label and panel draw,
// and the names of the values the user interface observes.

#include "VeltoCore/link/ListenerMachine.h"
#include "security/ErrorAdvice.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velto {

// The last failure shown to the user.
struct HubFailure {
    enum class Doing : uint8_t { startingTheListener, savingAPairing, admittingAPeer };
    // "starting the listener", "saving a pairing", "admitting a peer".
    static std::string_view text(Doing doing);
    // Exactly one of the three texts, else none.
    static std::optional<Doing> doingFromText(std::string_view text);

    Doing doing = Doing::startingTheListener;
    // The user sentence.
    std::string advice;
    std::optional<ErrorAdvice::VersionRecovery> versionRecovery;

    // The record for an error, with its sentence and update hint.
    static HubFailure of(Doing doing, const std::exception_ptr& error);
    bool operator==(const HubFailure&) const = default;
};

struct HubStatus {
    struct Pairing {
        std::string code;
        bool operator==(const Pairing&) const = default;
    };
    struct Connected {
        std::string peer;
        bool operator==(const Connected&) const = default;
    };
    struct Failed {
        HubFailure failure;
        bool operator==(const Failed&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Listening {
        bool operator==(const Listening&) const = default;
    };
    std::variant<Pairing, Connected, Failed, Idle, Listening> value;

    static HubStatus pairing(std::string code) { return {Pairing{std::move(code)}}; }
    static HubStatus connected(std::string peer) { return {Connected{std::move(peer)}}; }
    static HubStatus failed(HubFailure failure) { return {Failed{std::move(failure)}}; }
    static HubStatus idle() { return {Idle{}}; }
    static HubStatus listening() { return {Listening{}}; }
    template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }
    bool operator==(const HubStatus&) const = default;

    // The status a set of fields gives: a failure first, then the listener state.
    static HubStatus of(const std::optional<HubFailure>& failure, ListenerState state,
                        const std::optional<std::string>& pairingCode,
                        const std::optional<std::string>& connectedPeerName);
};

// The values of the hub that the user interface observes. A write that leaves a value equal tells nobody;
// `latency`, `verdictHold`, `sessionGeneration` and every event sent to `lifecycle` always tell.
enum class HubProperty : uint8_t {
    lifecycle,
    pairingCode,
    connectedPeerName,
    failure,
    pairedDevices,
    // Why the paired phones cannot be read, whether the keyring is locked, and whether it is being opened.
    keys,
    // What the pairing card says besides the code: a keyring asked for, a pairing that did not complete.
    pairingNotice,
    // Why the last phone the user forgot is still paired.
    forgetProblem,
    log,
    permissionGranted,
    localNetworkBlocked,
    health,
    isHoldingInput,
    linkPath,
    peerPathReport,
    negotiatedWireVersion,
    unavailableMessageTypes,
    macSawDirectLink,
    cableAvailable,
    cableFallbackDismissed,
    gestureTuning,
    deckAppearance,
    trackpadLook,
    deckLayout,
    railLayout,
    deckGestures,
    railUsageRevision,
    lastSliderState,
    sliderChoice,
    latency,
    linkVerdict,
    verdictHold,
    latencyUncertaintyNanoseconds,
    linkPreference,
    displayPaceHalved,
    stripTileEnabled,
    dropoutCoverEnabled,
    dropoutCoverHorizonSeconds,
    sessionGeneration,
    bluetoothUnavailable,
};

} // namespace velto
