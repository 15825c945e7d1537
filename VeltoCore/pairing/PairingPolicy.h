#pragma once

#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/pairing/PairingSecret.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

namespace velto {

enum class PairingRefusal : uint8_t {
    expired,
    tooManyAttempts,
    incorrect,
    alreadyConsumed,
    noPairingInProgress
};

// The case name, as log lines write it.
std::string_view toString(PairingRefusal refusal);

// `refused` with a reason, or `accepted`.
class PairingOutcome {
public:
    static PairingOutcome accepted() { return PairingOutcome(std::nullopt); }
    static PairingOutcome refused(PairingRefusal reason) { return PairingOutcome(reason); }

    bool isAccepted() const { return !refusal_; }
    std::optional<PairingRefusal> refusal() const { return refusal_; }
    bool operator==(const PairingOutcome&) const = default;

private:
    explicit PairingOutcome(std::optional<PairingRefusal> refusal)
        : refusal_(refusal) {}
    std::optional<PairingRefusal> refusal_;
};

// The pairing window: one secret for a limited lifetime, a limit of attempts, at most one acceptance.
// Time comes from the caller as monotonic nanoseconds.
class PairingPolicy {
public:
    // maximumAttempts must be at least 1.
    PairingPolicy(Duration lifetime, int maximumAttempts);

    int64_t lifetimeNanoseconds() const { return lifetimeNanoseconds_; }
    int maximumAttempts() const { return maximumAttempts_; }

    // True while a window is held, expired or consumed ones included.
    bool isPairing() const { return active_.has_value(); }
    void beginPairing(const PairingSecret& secret, int64_t at);
    void cancelPairing() { active_.reset(); }

    // The window's secret while within its lifetime; ignores attempts and consumption.
    std::optional<PairingSecret> activeSecret(int64_t at) const;
    std::optional<int64_t> remainingNanoseconds(int64_t at) const;

    PairingOutcome offer(const PairingSecret& secret, int64_t at);
    // The check gets the window's secret and answers whether the phone's proof matches it.
    PairingOutcome offerProof(int64_t at, const std::function<bool(const PairingSecret&)>& verify);

private:
    struct Active {
        PairingSecret secret;
        int64_t openedAt;
        int attempts = 0;
        bool consumed = false;
    };

    bool withinLifetime(const Active& active, int64_t at) const;

    int64_t lifetimeNanoseconds_;
    int maximumAttempts_;
    std::optional<Active> active_;
};

} // namespace velto
