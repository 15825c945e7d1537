#include "VeltoCore/link/Transport.h"

#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"

namespace velto {

namespace {
std::string_view name(TransportError::Kind kind) {
    switch (kind) {
    case TransportError::Kind::closed:
        return "closed";
    case TransportError::Kind::unreachable:
        return "unreachable";
    case TransportError::Kind::backpressureDropped:
        return "backpressureDropped";
    }
    return "unknown";
}
} // namespace

TransportError::TransportError(Kind kind)
    : VeltoError(std::string(name(kind)))
    , kind_(kind) {}

Datagram::Datagram(const Packet& packet, uint8_t version)
    : channel(packet.semantics().channel) {
    ByteWriter writer(64);
    PacketCodec::encode(packet, version, writer);
    bytes = std::move(writer).bytes();
}

asio::awaitable<void> Transport::sendPacket(Packet packet) {
    // Encoded now and handed on as the send itself, without a coroutine of its own.
    return sendDatagram(Datagram(packet, WireFormat::version));
}

asio::awaitable<Packet> Transport::receivePacket() {
    Datagram datagram = co_await receive();
    Packet packet = PacketCodec::decode(datagram.bytes);
    const Channel expected = packet.semantics().channel;
    if (datagram.channel != expected)
        throw ProtocolError::wrongChannel(packet.type(), datagram.channel, expected);
    co_return packet;
}

asio::awaitable<void> Transport::receivePacket(Packet& into) {
    Datagram datagram = co_await receive();
    // Nothing refers to the bytes once the packet is decoded, whether or not that worked.
    struct GiveBack {
        Transport& link;
        std::vector<uint8_t>& bytes;
        ~GiveBack() { link.recycle(std::move(bytes)); }
    } giveBack{*this, datagram.bytes};
    PacketCodec::decode(datagram.bytes, into);
    const Channel expected = into.semantics().channel;
    if (datagram.channel != expected)
        throw ProtocolError::wrongChannel(into.type(), datagram.channel, expected);
}

} // namespace velto
