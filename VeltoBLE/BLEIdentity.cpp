/*
 * Writes and reads the identity value, both sides keeping to one layout: the high half of the
 * identifier comes before the low, and the name has no length field but runs to the end.
 */
#include "VeltoBLE/BLEIdentity.h"

#include "VeltoBLE/BLEService.h"
#include "VeltoCore/base/Utf8.h"
#include "VeltoCore/wire/ByteReader.h"
#include "VeltoCore/wire/ByteWriter.h"

#include <fmt/format.h>

namespace velto {

BLEIdentity::TooLong::TooLong(std::size_t length)
    : VeltoError(fmt::format("identityTooLong({})", length))
    , length_(length) {}

std::vector<uint8_t> BLEIdentity::encoded() const {
    const std::size_t length = headerLength + name.size();
    // A name of 495 bytes plus the header makes exactly 512 and passes; 496 throws.
    if (length > BLESpec::maximumAttributeLength) throw TooLong(length);
    ByteWriter out{std::ptrdiff_t(length)};
    out.writeUInt8(formatVersion);
    out.writeUInt64(deviceID.high);
    out.writeUInt64(deviceID.low);
    out.writeRaw({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    return std::move(out).bytes();
}

std::optional<BLEIdentity> BLEIdentity::decode(std::span<const uint8_t> value) {
    if (value.size() < headerLength || value[0] != formatVersion) return std::nullopt;
    // Starts past the version byte; the size check above guarantees the 16 identifier bytes, and a
    // value of exactly 17 gives an empty name.
    ByteReader reader(value, 1);
    BLEIdentity identity;
    identity.deviceID.high = reader.readUInt64();
    identity.deviceID.low = reader.readUInt64();
    const auto rest = value.subspan(headerLength);
    identity.name = utf8::repaired(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return identity;
}

} // namespace velto
