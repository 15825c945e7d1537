#include "VeltoCore/base/DeviceIDText.h"

#include "VeltoCore/base/UnsignedText.h"

namespace velto {

std::string DeviceIDText::encode(const IdempotencyKey& id) {
    return id.hexString();
}

std::optional<IdempotencyKey> DeviceIDText::decode(std::string_view text) {
    // Every accepted character is ASCII, so counting bytes counts characters for any text that can pass;
    // a text with other characters fails the digit test whatever its character count.
    if (text.size() != 32) return std::nullopt;
    const auto high = parseUnsigned<uint64_t>(text.substr(0, 16), 16);
    const auto low = parseUnsigned<uint64_t>(text.substr(16), 16);
    if (!high || !low) return std::nullopt;
    return IdempotencyKey{*high, *low};
}

} // namespace velto
