#include "net/LinkHandshake.h"

#include "VeltoCore/wire/ByteReader.h"
#include "VeltoCore/wire/ByteWriter.h"

namespace velto {

std::vector<uint8_t> LinkHandshake::encode() const {
    ByteWriter writer(kSize);
    writer.writeUInt64(nonce);
    writer.writeUInt16(streamPort);
    return std::move(writer).bytes();
}

LinkHandshake LinkHandshake::decode(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    LinkHandshake handshake;
    handshake.nonce = reader.readUInt64();
    handshake.streamPort = reader.readUInt16();
    return handshake;
}

std::vector<uint8_t> LinkHandshake::announce(uint64_t nonce) {
    ByteWriter writer(kAnnounceSize);
    writer.writeUInt64(nonce);
    return std::move(writer).bytes();
}

uint64_t LinkHandshake::announcedNonce(std::span<const uint8_t> announce) {
    return ByteReader(announce).readUInt64();
}

} // namespace velto
