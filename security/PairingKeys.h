#pragma once

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/pairing/PairingSecret.h"
#include "VeltoCore/wire/MessageType.h"
#include "net/TLSParameters.h"
#include "security/SymmetricKey.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Every key, nonce and proof of pairing. Both ends compute the same bytes from the same inputs, so the
// constants, byte orders and concatenations here are shared with the phone.
struct PairingKeys {
    // Fixed ASCII inputs, identical on the phone.
    static constexpr std::string_view pairingSalt = "velto-pairing-salt-v1";
    static constexpr std::string_view pskLabel = "velto-psk-v1";
    static constexpr std::string_view enrolmentProofLabel = "velto-enrol-proof";
    static constexpr std::string_view sessionProofLabel = "velto-sess-proof";
    static constexpr std::string_view bleSessionLabel = "velto-ble-session-v1";
    static constexpr std::string_view controlChannelLabel = "velto-control-channel-v1";
    static constexpr std::string_view streamChannelLabel = "velto-stream-channel-v1";

    // Random bytes from the system generator; a generator failure stops the process.
    static std::vector<uint8_t> generateNonce(std::size_t byteCount);
    static PairingSecret generateSecret();

    // High half then low half, each 8 bytes little-endian.
    static std::array<uint8_t, 16> encode(const IdempotencyKey& id);
    // Exactly 16 bytes read back; any other length gives the zero identifier.
    static IdempotencyKey decode(std::span<const uint8_t> bytes);

    static SymmetricKey derivePSK(const PairingSecret& secret, const IdempotencyKey& macDeviceID,
                                  const IdempotencyKey& phoneDeviceID);
    // The proof a new phone shows: HMAC under the pairing secret.
    static std::vector<uint8_t> proof(const PairingSecret& secret, std::span<const uint8_t> nonce,
                                      const IdempotencyKey& macDeviceID, const IdempotencyKey& phoneDeviceID);
    static bool verify(std::span<const uint8_t> proof, const PairingSecret& secret,
                       std::span<const uint8_t> nonce, const IdempotencyKey& macDeviceID,
                       const IdempotencyKey& phoneDeviceID);
    // The proof a returning phone shows: HMAC under its stored key.
    static std::vector<uint8_t> sessionProof(const SymmetricKey& key, std::span<const uint8_t> nonce,
                                             const IdempotencyKey& macDeviceID,
                                             const IdempotencyKey& phoneDeviceID);
    static bool verifySession(std::span<const uint8_t> proof, const SymmetricKey& key,
                              std::span<const uint8_t> nonce, const IdempotencyKey& macDeviceID,
                              const IdempotencyKey& phoneDeviceID);

    static SymmetricKey bleSessionKey(const SymmetricKey& key, std::span<const uint8_t> dialerSalt,
                                      std::span<const uint8_t> listenerSalt);
    // The control-channel key for `reliable`, the stream-channel key for `unreliable`.
    static SymmetricKey channelKey(Channel channel, const SymmetricKey& key);
    // "velto-" and the lowercase hex of the first 8 bytes of the key's SHA-256.
    static std::string identityHint(const SymmetricKey& key);
    // The control and stream channels' keys and identities for one pairing key, as the link layer takes them.
    static LinkKey linkKey(const SymmetricKey& key);
};

static_assert(PairingKeys::pairingSalt.size() == 21);
static_assert(PairingKeys::pskLabel.size() == 12);
static_assert(PairingKeys::enrolmentProofLabel.size() == 17);
static_assert(PairingKeys::sessionProofLabel.size() == 16);
static_assert(PairingKeys::bleSessionLabel.size() == 20);
static_assert(PairingKeys::controlChannelLabel.size() == 24);
static_assert(PairingKeys::streamChannelLabel.size() == 23);

} // namespace velto
