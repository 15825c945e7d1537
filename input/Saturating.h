#pragma once

// Float to integer conversions for event fields: the phone's numbers are outside input of any size, and an
// out-of-range conversion is undefined, so every one saturates.

#include <cmath>
#include <cstdint>
#include <limits>

namespace velto {

// Nearest integer, halves away from zero, saturated to the 32-bit range; NaN gives 0.
inline int32_t roundedInt32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(r);
}

// Whole milliseconds of a number of seconds, truncated toward zero and saturated; NaN gives 0.
inline int64_t truncatedMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000);
    if (std::isnan(ms)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (ms >= limit) return std::numeric_limits<int64_t>::max();
    if (ms < -limit) return std::numeric_limits<int64_t>::min();
    return int64_t(ms);
}

} // namespace velto
