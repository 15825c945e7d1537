#pragma once

#include <cstdint>
#include <span>

namespace velto {

// Byte comparison for secrets and proofs: its time depends only on the lengths.
struct ConstantTime {
    // Different lengths are unequal at once; two empty arrays are equal.
    static bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b);
};

} // namespace velto
