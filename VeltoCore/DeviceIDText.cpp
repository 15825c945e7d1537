#include "VeltoCore/DeviceIDText.h"

namespace velto {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint64_t> digitsValue(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = (value << 4) | uint64_t(d);
    }
    return value;
}

// The standard unsigned integer-from-text rule: an optional "+", or a "-" before a zero value.
std::optional<uint64_t> readHalf(std::string_view half) {
    if (half.front() == '+') return digitsValue(half.substr(1));
    if (half.front() == '-') {
        const auto value = digitsValue(half.substr(1));
        if (!value || *value != 0) return std::nullopt;
        return uint64_t(0);
    }
    return digitsValue(half);
}

} // namespace

std::string DeviceIDText::encode(const IdempotencyKey& id) {
    return id.hexString();
}

std::optional<IdempotencyKey> DeviceIDText::decode(std::string_view text) {
    // Every accepted character is ASCII, so counting bytes counts characters for any text that can pass;
    // a text with other characters fails the digit test whatever its character count.
    if (text.size() != 32) return std::nullopt;
    const auto high = readHalf(text.substr(0, 16));
    const auto low = readHalf(text.substr(16));
    if (!high || !low) return std::nullopt;
    return IdempotencyKey{*high, *low};
}

} // namespace velto
