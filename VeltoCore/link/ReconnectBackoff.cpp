#include "VeltoCore/link/ReconnectBackoff.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto {
namespace {

// Rounds multiplied one by one; beyond this a closed form finishes the growth so any attempt count ends
// quickly.
constexpr int64_t kStepwiseRounds = 4096;

} // namespace

Duration ReconnectBackoff::delay(int64_t attempt, double jitter) const {
    if (attempt < 1) return Duration(0);
    const double cap = double(maximum.count());
    double d = double(base.count());
    const int64_t rounds = attempt - 1;
    for (int64_t i = 0; i < rounds; ++i) {
        if (i == kStepwiseRounds) {
            d *= std::pow(multiplier, double(rounds - i));
            if (!(d < cap)) d = cap;
            break;
        }
        const double grown = d * multiplier;
        // A delay that cannot grow (multiplier of 1 or less, NaN, a zero or negative base) stays where it is.
        if (!(grown > d)) break;
        d = grown;
        if (d >= cap) {
            d = cap;
            break;
        }
    }
    d = std::min(d, cap);
    const double factor = jitter > 0 ? 0.5 + 0.5 * std::min(jitter, 1.0) : 0.5;
    const double nanoseconds = std::trunc(factor * d);
    // 2^63 itself does not fit: a maximum near the top of the range saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (nanoseconds >= kLimit) return Duration(std::numeric_limits<int64_t>::max());
    if (nanoseconds < -kLimit) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(int64_t(nanoseconds));
}

} // namespace velto
