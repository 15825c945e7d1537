#pragma once

// The byte-exact packet format: a 16-byte little-endian header, then exactly one message body.

#include "VeltoCore/wire/ByteReader.h"
#include "VeltoCore/wire/ByteWriter.h"
#include "VeltoCore/wire/Payload.h"

#include <cstdint>
#include <span>
#include <vector>

namespace velto {

namespace WireFormat {
inline constexpr uint16_t magic = 0x4556; // "VE" on the wire
inline constexpr uint8_t version = 10;
inline constexpr uint8_t minimumSpokenVersion = 8;
inline constexpr int headerSize = 16;
} // namespace WireFormat

struct PacketCodec {
    // Appends the header (with `version` as given) and the body. Texts and lists are clipped to what the
    // decoder accepts. Throws EncodeError only when a nonce, proof or icon is longer than its length prefix
    // can say; nothing is appended then.
    static void encode(const Packet& packet, uint8_t version, ByteWriter& into);
    static std::vector<uint8_t> encode(const Packet& packet, uint8_t version);

    // Exactly one packet; throws ProtocolError at the first failing read or check.
    static Packet decode(std::span<const uint8_t> bytes);
    // The same into `into`, reusing a pointer frame's sample storage so a steady stream of frames decodes
    // without allocating. After a failure `into` holds some valid packet, not necessarily the old one.
    static void decode(std::span<const uint8_t> bytes, Packet& into);
};

} // namespace velto
