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
    // Named first: g++ 12 mis-destroys class temporaries built inside a co_await expression.
    Datagram datagram(packet, WireFormat::version);
    co_await sendDatagram(std::move(datagram));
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
    PacketCodec::decode(datagram.bytes, into);
    const Channel expected = into.semantics().channel;
    if (datagram.channel != expected)
        throw ProtocolError::wrongChannel(into.type(), datagram.channel, expected);
}

} // namespace velto
