#pragma once

// The identity value the desktop publishes in the identity characteristic, so that a phone can tell which
// desktop it found: version 1, the 16 device-identifier bytes, then the display name in UTF-8.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/VeltoError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {

struct BLEIdentity {
    static constexpr uint8_t formatVersion = 1;
    static constexpr std::size_t headerLength = 17;

    // An identity whose value would not fit one attribute.
    class TooLong : public VeltoError {
    public:
        explicit TooLong(std::size_t length);
        std::size_t length() const { return length_; }

    private:
        std::size_t length_;
    };

    IdempotencyKey deviceID;
    std::string name;

    // The attribute's bytes. Throws TooLong when they would exceed the 512-byte attribute limit: a longer
    // value cannot be read whole by any central.
    std::vector<uint8_t> encoded() const;
    // The reading side: none for fewer than 17 bytes or another version; a name that is not UTF-8 is
    // repaired with U+FFFD, never refused.
    static std::optional<BLEIdentity> decode(std::span<const uint8_t> value);

    bool operator==(const BLEIdentity&) const = default;
};

} // namespace velto
