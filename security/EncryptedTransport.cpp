/*
 * Wraps a link so that its datagrams cross it as sealed boxes. dial() and accept() are the two
 * ends of one handshake: a plain hello, a plain answer, then a sealed confirmation, with both ends
 * deriving the session key from the pairing key and the two nonces. The transport they return
 * seals in sendDatagram() and opens in receive(), while nonces_ supplies the outgoing nonces and
 * judges the incoming ones.
 */
#include "security/EncryptedTransport.h"

#include "net/SecureLinkError.h"
#include "security/PairingKeys.h"

#include <algorithm>

namespace velto {

namespace {

using Bytes = std::vector<uint8_t>;

// Handshake messages travel on the reliable lane; anything on the other lane meanwhile is skipped unread.
asio::awaitable<Bytes> receiveReliable(Transport& inner) {
    for (;;) {
        Datagram d = co_await inner.receive();
        if (d.channel == Channel::reliable) co_return std::move(d.bytes);
    }
}

bool isMessage(const Bytes& bytes, std::size_t size, uint8_t kind) {
    // The size is compared first, so an empty message never reaches the indexing.
    return bytes.size() == size && bytes[0] == EncryptedTransport::kTag && bytes[1] == kind;
}

} // namespace

EncryptedTransport::EncryptedTransport(std::shared_ptr<Transport> inner, SymmetricKey key,
                                       NonceGuard::Side side)
    : inner_(std::move(inner))
    , key_(std::move(key))
    , nonces_(side) {}

asio::awaitable<std::shared_ptr<EncryptedTransport>>
EncryptedTransport::dial(std::shared_ptr<Transport> inner, SymmetricKey psk, IdempotencyKey deviceID) {
    const Bytes dialNonce = PairingKeys::generateNonce(kNonceSize);
    // Tag and kind take 2 bytes, the nonce 16 and the identifier 16: the 34 of kHelloSize, which
    // accept() insists on.
    Bytes hello{kTag, kHelloKind};
    hello.insert(hello.end(), dialNonce.begin(), dialNonce.end());
    const auto id = PairingKeys::encode(deviceID);
    hello.insert(hello.end(), id.begin(), id.end());
    co_await inner->sendDatagram(Datagram(Channel::reliable, std::move(hello)));

    const Bytes answer = co_await receiveReliable(*inner);
    if (!isMessage(answer, kAnswerSize, kAnswerKind)) throw SecureLinkError::handshakeGarbled();
    const std::span<const uint8_t> acceptNonce(answer.data() + 2, kNonceSize);
    SymmetricKey sessionKey = PairingKeys::bleSessionKey(psk, dialNonce, acceptNonce);

    const Bytes confirmation = co_await receiveReliable(*inner);
    // A different pairing key gives a different session key, so the box fails to open and the
    // mismatch shows here, before any payload.
    const auto opened = SealedBox::open(sessionKey.bytes(), confirmation);
    if (!opened || !std::equal(opened->begin(), opened->end(), kConfirmation.begin(), kConfirmation.end()))
        throw SecureLinkError::keyMismatch();
    auto sealed = std::make_shared<EncryptedTransport>(std::move(inner), std::move(sessionKey),
                                                       NonceGuard::Side::dialling);
    // This box did not come through receive(), so its nonce is recorded by hand; otherwise a
    // replay of it would pass as a first datagram.
    sealed->nonces_.admit(SealedBox::nonceOf(confirmation));
    co_return sealed;
}

asio::awaitable<std::shared_ptr<EncryptedTransport>>
EncryptedTransport::accept(std::shared_ptr<Transport> inner, KeyLookup keyFor) {
    const Bytes hello = co_await receiveReliable(*inner);
    if (!isMessage(hello, kHelloSize, kHelloKind)) throw SecureLinkError::handshakeGarbled();
    const std::span<const uint8_t> dialNonce(hello.data() + 2, kNonceSize);
    // The identifier follows tag, kind and nonce: 2 + 16 = 18.
    const IdempotencyKey deviceID = PairingKeys::decode(std::span<const uint8_t>(hello.data() + 18, 16));
    std::optional<SymmetricKey> pairingKey = co_await keyFor(deviceID);
    if (!pairingKey) throw SecureLinkError::unknownPeer();

    const Bytes acceptNonce = PairingKeys::generateNonce(kNonceSize);
    // `inner` is copied, not moved, because the answer below still goes out on it unsealed.
    auto sealed = std::make_shared<EncryptedTransport>(
        inner, PairingKeys::bleSessionKey(*pairingKey, dialNonce, acceptNonce), NonceGuard::Side::accepting);
    Bytes answer{kTag, kAnswerKind};
    answer.insert(answer.end(), acceptNonce.begin(), acceptNonce.end());
    co_await inner->sendDatagram(Datagram(Channel::reliable, std::move(answer)));
    // Goes through the new transport, so it takes a nonce from the same sequence as later
    // datagrams.
    co_await sealed->sendDatagram(
        Datagram(Channel::reliable, Bytes(kConfirmation.begin(), kConfirmation.end())));
    co_return sealed;
}

asio::awaitable<void> EncryptedTransport::sendDatagram(Datagram datagram) {
    Bytes box = SealedBox::seal(key_.bytes(), nonces_.next(), datagram.bytes);
    co_await inner_->sendDatagram(Datagram(datagram.channel, std::move(box)));
}

asio::awaitable<Datagram> EncryptedTransport::receive() {
    for (;;) {
        Datagram d = co_await inner_->receive();
        auto opened = SealedBox::open(key_.bytes(), d.bytes);
        // Only a box that opened may enter the nonce window, so forged bytes cannot crowd out real nonces.
        if (opened && nonces_.admit(SealedBox::nonceOf(d.bytes)))
            co_return Datagram(d.channel, std::move(*opened));
        // Loss is expected on this lane, so the wait simply goes on.
        if (d.channel == Channel::unreliable) continue;
        co_await inner_->abort();
        throw SecureLinkError::reliableStreamCorrupted();
    }
}

asio::awaitable<void> EncryptedTransport::close() {
    co_await inner_->close();
}

asio::awaitable<void> EncryptedTransport::abort() {
    co_await inner_->abort();
}

} // namespace velto
