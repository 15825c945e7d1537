#pragma once

#include "VeltoCore/base/IdempotencyKey.h"

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The one text form of a device identifier: 32 hexadecimal digits, the high half first.
struct DeviceIDText {
    // "%016llx%016llx" of high then low.
    static std::string encode(const IdempotencyKey& id);
    // Strict reader: 32 characters, each half read as an unsigned base-16 number; none when malformed.
    static std::optional<IdempotencyKey> decode(std::string_view text);
};

} // namespace velto
