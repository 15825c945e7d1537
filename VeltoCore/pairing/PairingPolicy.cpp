#include "VeltoCore/pairing/PairingPolicy.h"

#include "VeltoCore/base/ConstantTime.h"

#include <algorithm>

namespace velto {

std::string_view toString(PairingRefusal refusal) {
    switch (refusal) {
    case PairingRefusal::expired:
        return "expired";
    case PairingRefusal::tooManyAttempts:
        return "tooManyAttempts";
    case PairingRefusal::incorrect:
        return "incorrect";
    case PairingRefusal::alreadyConsumed:
        return "alreadyConsumed";
    case PairingRefusal::noPairingInProgress:
        return "noPairingInProgress";
    }
    return "unknown";
}

PairingPolicy::PairingPolicy(Duration lifetime, int maximumAttempts)
    : lifetimeNanoseconds_(lifetime.count())
    , maximumAttempts_(maximumAttempts) {}

void PairingPolicy::beginPairing(const PairingSecret& secret, int64_t at) {
    active_ = Active{secret, at};
}

namespace {
// Wrapping difference: the clock's origin is arbitrary.
int64_t elapsed(int64_t from, int64_t to) {
    return int64_t(uint64_t(to) - uint64_t(from));
}
} // namespace

// A time before the opening counts as within the lifetime.
bool PairingPolicy::withinLifetime(const Active& active, int64_t at) const {
    return elapsed(active.openedAt, at) < lifetimeNanoseconds_;
}

std::optional<PairingSecret> PairingPolicy::activeSecret(int64_t at) const {
    if (!active_ || !withinLifetime(*active_, at)) return std::nullopt;
    return active_->secret;
}

std::optional<int64_t> PairingPolicy::remainingNanoseconds(int64_t at) const {
    if (!active_) return std::nullopt;
    return std::max<int64_t>(0, lifetimeNanoseconds_ - elapsed(active_->openedAt, at));
}

PairingOutcome PairingPolicy::offer(const PairingSecret& secret, int64_t at) {
    return offerProof(
        at, [&](const PairingSecret& held) { return ConstantTime::equal(secret.bytes(), held.bytes()); });
}

PairingOutcome PairingPolicy::offerProof(int64_t at,
                                         const std::function<bool(const PairingSecret&)>& verify) {
    if (!active_) return PairingOutcome::refused(PairingRefusal::noPairingInProgress);
    if (active_->consumed) return PairingOutcome::refused(PairingRefusal::alreadyConsumed);
    if (!withinLifetime(*active_, at)) {
        active_.reset();
        return PairingOutcome::refused(PairingRefusal::expired);
    }
    if (active_->attempts >= maximumAttempts_)
        return PairingOutcome::refused(PairingRefusal::tooManyAttempts);
    active_->attempts += 1;
    if (!verify(active_->secret)) return PairingOutcome::refused(PairingRefusal::incorrect);
    active_->consumed = true;
    return PairingOutcome::accepted();
}

} // namespace velto
