#pragma once

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/pairing/PairingPolicy.h"
#include "VeltoCore/wire/Payload.h"
#include "security/TrustStore.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto {

// The Mac's side of the first handshake of every link: a returning phone proves it holds its stored key, a
// new phone proves it knows the pairing secret on screen. Answers each message with steps for its owner to
// carry out in order; performs no input or output itself.
class EnrolmentServer {
public:
    struct Step {
        struct Reply {
            Payload payload;
            bool operator==(const Reply&) const = default;
        };
        struct Admit {
            IdempotencyKey deviceID;
            SecretBytes psk;
            bool operator==(const Admit&) const = default;
        };
        struct Refuse {
            PairingRefusal refusal;
            bool operator==(const Refuse&) const = default;
        };
        struct Remember {
            PairedPeer peer;
            bool operator==(const Remember&) const = default;
        };
        // The store cannot tell whether the phone is paired: nothing is answered, the link just ends, and the
        // phone tries again later.
        struct Undecided {
            std::string why;
            bool operator==(const Undecided&) const = default;
        };

        std::variant<Reply, Admit, Refuse, Remember, Undecided> value;

        static Step reply(Payload payload) { return {Reply{std::move(payload)}}; }
        static Step admit(IdempotencyKey deviceID, SecretBytes psk) {
            return {Admit{deviceID, std::move(psk)}};
        }
        static Step refuse(PairingRefusal refusal) { return {Refuse{refusal}}; }
        static Step remember(PairedPeer peer) { return {Remember{std::move(peer)}}; }
        static Step undecided(std::string why) { return {Undecided{std::move(why)}}; }
        bool operator==(const Step&) const = default;

        // Names what the step does; keys and proofs stay out.
        friend void PrintTo(const Step& step, std::ostream* os);
    };

    using NonceProvider = std::function<std::vector<uint8_t>()>;

    // Names are cut to this many user-perceived characters.
    static constexpr std::size_t maximumNameCharacters = 64;

    EnrolmentServer(IdempotencyKey macDeviceID, Size2 displayBounds, std::shared_ptr<TrustStore> store,
                    PairingPolicy policy);

    const IdempotencyKey& macDeviceID() const { return macDeviceID_; }
    Size2 displayBounds() const { return displayBounds_; }
    const PairingPolicy& policy() const { return policy_; }

    bool isPairing() const { return policy_.isPairing(); }
    void beginPairing(const PairingSecret& secret, int64_t at) { policy_.beginPairing(secret, at); }
    void cancelPairing();
    void resetPendingChallenge();

    // `at` is the current monotonic time in nanoseconds; the nonce provider is called once per challenge
    // issued.
    std::vector<Step> handle(const Payload& payload, int64_t at, const NonceProvider& nonceProvider);

    // The name a phone offers, trimmed and without line breaks, control or format characters; none when
    // empty.
    static std::optional<std::string> cleanedName(std::string_view deviceName);

private:
    struct Identity {
        PairedPeer peer;
    };
    struct Enrolment {};
    using PendingChallenge = std::variant<Identity, Enrolment>;

    std::vector<Step> handleHello(const Hello& hello, const NonceProvider& nonceProvider);
    std::vector<Step> handleResponse(const PairingResponse& response, int64_t at);
    std::vector<Step> enrol(const PairingResponse& response, const IdempotencyKey& phone,
                            const std::vector<uint8_t>& nonce, int64_t at);
    Step helloAck(bool accepted, const IdempotencyKey& answering) const;
    void clearPendingChallenge();

    IdempotencyKey macDeviceID_;
    Size2 displayBounds_;
    std::shared_ptr<TrustStore> store_;
    PairingPolicy policy_;
    std::optional<IdempotencyKey> challengedPeer_;
    std::optional<std::string> offeredName_;
    std::optional<std::vector<uint8_t>> challengeNonce_;
    std::optional<PendingChallenge> challengeKind_;
};

} // namespace velto
