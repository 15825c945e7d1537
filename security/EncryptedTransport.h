#pragma once

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/link/Transport.h"
#include "security/SealedBox.h"
#include "security/SymmetricKey.h"

#include <functional>
#include <memory>
#include <optional>

namespace velto {

// Seals every datagram of an unsecured link with AES-256-GCM under a session key agreed in a three-message
// handshake on the link's reliable lane (hello with the dialler's nonce and identifier, answer with the
// acceptor's nonce, sealed key confirmation). Only a device holding the pairing key can read or write.
// Every box is trusted once: a replayed or reflected box is refused (see NonceGuard).
class EncryptedTransport final : public Transport {
public:
    // Looks up the pairing key of a device; nothing for an unknown one.
    using KeyLookup = std::function<asio::awaitable<std::optional<SymmetricKey>>(IdempotencyKey)>;

    static constexpr uint8_t kTag = 0x50;
    static constexpr uint8_t kHelloKind = 1;
    static constexpr uint8_t kAnswerKind = 2;
    static constexpr std::size_t kHelloSize = 34;
    static constexpr std::size_t kAnswerSize = 18;
    static constexpr std::size_t kNonceSize = 16;
    // The sealed plaintext of the key confirmation, the same at both ends.
    static constexpr std::array<uint8_t, 2> kConfirmation{0x4B, 0x43};

    // The dialling side: sends the hello, reads the answer and opens the confirmation. Throws
    // SecureLinkError::handshakeGarbled or ::keyMismatch, or the inner link's errors; the inner link is left
    // open on failure.
    static asio::awaitable<std::shared_ptr<EncryptedTransport>>
    dial(std::shared_ptr<Transport> inner, SymmetricKey psk, IdempotencyKey deviceID);
    // The accepting side: reads the hello, asks `keyFor` once, answers and sends the confirmation. Throws
    // SecureLinkError::handshakeGarbled or ::unknownPeer (nothing is sent then), or the inner link's errors.
    static asio::awaitable<std::shared_ptr<EncryptedTransport>> accept(std::shared_ptr<Transport> inner,
                                                                       KeyLookup keyFor);

    // Seals the bytes under a fresh nonce and sends the box on the same lane.
    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    // The next datagram that opens. An unreliable one that does not (or was seen before) is dropped; a
    // reliable one aborts the inner link and throws SecureLinkError::reliableStreamCorrupted.
    asio::awaitable<Datagram> receive() override;
    asio::awaitable<void> close() override;
    asio::awaitable<void> abort() override;

    const std::shared_ptr<Transport>& inner() const { return inner_; }

    // `side` is the side of the handshake this end took.
    EncryptedTransport(std::shared_ptr<Transport> inner, SymmetricKey key, NonceGuard::Side side);

private:
    const std::shared_ptr<Transport> inner_;
    const SymmetricKey key_;
    NonceGuard nonces_;
};

} // namespace velto
