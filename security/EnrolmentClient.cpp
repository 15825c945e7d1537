/*
 * Answers the payloads of an enrolment exchange with the steps its caller is to carry out. A
 * challenge yields a proof and an acknowledgement the outcome, and both depend on whether a
 * pairing secret was given at construction. handle() is const and remembers nothing between calls,
 * so it does not check that a challenge came before the acknowledgement.
 */
#include "security/EnrolmentClient.h"

#include "security/PairingKeys.h"

#include <ostream>

namespace velto {

// The key of a paired step is replaced by a placeholder, so printed steps do not reveal it.
void PrintTo(const EnrolmentClient::Step& step, std::ostream* os) {
    std::visit(
        [os](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, EnrolmentClient::Step::Reply>)
                *os << "reply(" << name(payloadType(s.payload)) << ")";
            else if constexpr (std::is_same_v<T, EnrolmentClient::Step::Paired>)
                *os << "paired(psk: <redacted>)";
            else if constexpr (std::is_same_v<T, EnrolmentClient::Step::Resumed>)
                *os << "resumed";
            else
                *os << "refused";
        },
        step.value);
}

EnrolmentClient::EnrolmentClient(IdempotencyKey macDeviceID, IdempotencyKey phoneDeviceID,
                                 std::optional<PairingSecret> secret, std::optional<SymmetricKey> storedKey)
    : macDeviceID_(macDeviceID)
    , phoneDeviceID_(phoneDeviceID)
    , secret_(std::move(secret))
    , storedKey_(std::move(storedKey)) {}

std::vector<EnrolmentClient::Step> EnrolmentClient::handle(const Payload& payload) const {
    if (const auto* challenge = std::get_if<PairingChallenge>(&payload)) {
        // The secret wins over a stored key: given both, the phone pairs anew instead of resuming.
        if (secret_) {
            auto proof = PairingKeys::proof(*secret_, challenge->nonce, macDeviceID_, phoneDeviceID_);
            return {{Step::Reply{PairingResponse{std::move(proof), challenge->idempotencyKey}}}};
        }
        if (storedKey_) {
            auto proof =
                PairingKeys::sessionProof(*storedKey_, challenge->nonce, macDeviceID_, phoneDeviceID_);
            return {{Step::Reply{PairingResponse{std::move(proof), challenge->idempotencyKey}}}};
        }
        return {{Step::Refused{}}};
    }
    if (const auto* ack = std::get_if<HelloAck>(&payload)) {
        if (!ack->accepted) return {{Step::Refused{}}};
        if (!secret_) return {{Step::Resumed{}}};
        // The acknowledgement is not the source of the key; it is derived here from the secret and
        // both identifiers.
        const auto key = PairingKeys::derivePSK(*secret_, macDeviceID_, phoneDeviceID_);
        return {{Step::Paired{key.secret()}}};
    }
    return {};
}

} // namespace velto
