#pragma once

// A 128-bit identifier of a device or of a one-shot request.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velto {

struct IdempotencyKey {
    uint64_t high = 0;
    uint64_t low = 0;

    static constexpr IdempotencyKey zero() { return {0, 0}; }

    // 32 lowercase hexadecimal digits, `high` first, each half with leading zeros.
    std::string hexString() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text(32, '0');
        for (int i = 0; i < 16; ++i) {
            text[std::size_t(i)] = digits[(high >> (60 - 4 * i)) & 0xF];
            text[std::size_t(16 + i)] = digits[(low >> (60 - 4 * i)) & 0xF];
        }
        return text;
    }

    constexpr auto operator<=>(const IdempotencyKey&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::IdempotencyKey> {
    std::size_t operator()(const velto::IdempotencyKey& k) const noexcept {
        std::size_t seed = std::hash<uint64_t>{}(k.high);
        seed ^= std::hash<uint64_t>{}(k.low) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};
