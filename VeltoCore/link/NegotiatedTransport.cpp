#include "VeltoCore/link/NegotiatedTransport.h"

#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"

#include <algorithm>

namespace velto {

uint8_t WireFormat::negotiate(std::optional<uint8_t> peerVersion) {
    if (!peerVersion) throw ProtocolError::unsupportedVersion(0);
    if (*peerVersion < minimumSpokenVersion) throw ProtocolError::unsupportedVersion(*peerVersion);
    return std::min(*peerVersion, version);
}

std::vector<std::string>
WireCompatibility::unavailableFeatureNames(const std::unordered_set<MessageType>& s) {
    std::vector<std::string> names;
    if (s.contains(MessageType::dockRail) || s.contains(MessageType::railRunning) ||
        s.contains(MessageType::railPress))
        names.emplace_back("the trackpad dock");
    if (s.contains(MessageType::pathReport)) names.emplace_back("link reporting");
    return names;
}

namespace {
std::unordered_set<MessageType> introducedAfter(uint8_t wireVersion) {
    std::unordered_set<MessageType> kinds;
    for (MessageType t : kAllMessageTypes)
        if (introducedIn(t) > wireVersion) kinds.insert(t);
    return kinds;
}
} // namespace

NegotiatedTransport::NegotiatedTransport(std::shared_ptr<Transport> wrapping, uint8_t wireVersion,
                                         SuppressionHandler onSuppressed)
    : underlying_(std::move(wrapping))
    , wireVersion_(wireVersion)
    , unavailable_(introducedAfter(wireVersion))
    , onSuppressed_(std::move(onSuppressed)) {}

asio::awaitable<void> NegotiatedTransport::sendDatagram(Datagram datagram) {
    return underlying_->sendDatagram(std::move(datagram));
}

asio::awaitable<void> NegotiatedTransport::sendPacket(Packet packet) {
    const MessageType kind = packet.type();
    if (wireVersion_ >= introducedIn(kind)) {
        Datagram datagram(packet, wireVersion_);
        co_await underlying_->sendDatagram(std::move(datagram));
        co_return;
    }
    bool isNew;
    {
        std::lock_guard lock(mutex_);
        isNew = reportedSuppressions_.insert(kind).second;
    }
    if (isNew && onSuppressed_) onSuppressed_(kind);
}

asio::awaitable<Datagram> NegotiatedTransport::receive() {
    return underlying_->receive();
}
asio::awaitable<void> NegotiatedTransport::close() {
    return underlying_->close();
}
asio::awaitable<void> NegotiatedTransport::abort() {
    return underlying_->abort();
}

} // namespace velto
