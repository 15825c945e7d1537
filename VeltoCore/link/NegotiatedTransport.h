#pragma once

// A live link spoken at the peer's wire version: kinds the peer cannot read are withheld, each reported once.

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/MessageType.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velto {

namespace WireFormat {
// The version to speak with a peer that announced `peerVersion`: the lesser of it and ours. Throws
// ProtocolError::unsupportedVersion with the peer's version when it is below the oldest we speak, with 0 when
// the peer gave none.
uint8_t negotiate(std::optional<uint8_t> peerVersion);
} // namespace WireFormat

namespace WireCompatibility {
// The features an older peer lacks, as the user interface names them, in a fixed order.
std::vector<std::string> unavailableFeatureNames(const std::unordered_set<MessageType>& unavailable);
} // namespace WireCompatibility

class NegotiatedTransport final : public Transport {
public:
    // Called once per withheld kind, from the sending task, outside any lock; may run on any thread.
    using SuppressionHandler = std::function<void(MessageType)>;

    NegotiatedTransport(std::shared_ptr<Transport> wrapping, uint8_t wireVersion,
                        SuppressionHandler onSuppressed);

    const std::shared_ptr<Transport>& underlying() const { return underlying_; }
    uint8_t wireVersion() const { return wireVersion_; }
    // Every kind introduced after the negotiated version.
    const std::unordered_set<MessageType>& unavailableMessageTypes() const { return unavailable_; }

    // Raw datagrams pass unchanged: their bytes are opaque here.
    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    // Encoded at the negotiated version, or withheld (counting as sent) when the peer's version lacks the
    // kind.
    asio::awaitable<void> sendPacket(Packet packet) override;
    asio::awaitable<Datagram> receive() override;
    asio::awaitable<void> close() override;
    asio::awaitable<void> abort() override;
    void recycle(std::vector<uint8_t>&& storage) noexcept override {
        underlying_->recycle(std::move(storage));
    }

private:
    const std::shared_ptr<Transport> underlying_;
    const uint8_t wireVersion_;
    const std::unordered_set<MessageType> unavailable_;
    const SuppressionHandler onSuppressed_;
    std::mutex mutex_;
    std::unordered_set<MessageType> reportedSuppressions_;
};

} // namespace velto
