#include "VeltoBLE/BLEIdentity.h"

#include "VeltoBLE/BLEService.h"
#include "VeltoCore/base/Utf8.h"

#include <fmt/format.h>

namespace velto {

namespace {

void appendLittleEndian(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

uint64_t readLittleEndian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[std::size_t(i)];
    return value;
}

} // namespace

BLEIdentity::TooLong::TooLong(std::size_t length)
    : VeltoError(fmt::format("identityTooLong({})", length))
    , length_(length) {}

std::vector<uint8_t> BLEIdentity::encoded() const {
    const std::size_t length = headerLength + name.size();
    if (length > BLESpec::maximumAttributeLength) throw TooLong(length);
    std::vector<uint8_t> out;
    out.reserve(length);
    out.push_back(formatVersion);
    appendLittleEndian(out, deviceID.high);
    appendLittleEndian(out, deviceID.low);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

std::optional<BLEIdentity> BLEIdentity::decode(std::span<const uint8_t> value) {
    if (value.size() < headerLength || value[0] != formatVersion) return std::nullopt;
    BLEIdentity identity;
    identity.deviceID.high = readLittleEndian(value.subspan(1, 8));
    identity.deviceID.low = readLittleEndian(value.subspan(9, 8));
    const auto rest = value.subspan(headerLength);
    identity.name = utf8::repaired(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return identity;
}

} // namespace velto
