#include "VeltoCore/link/ReconnectBackoff.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kTop = std::numeric_limits<int64_t>::max();

struct Case {
    ReconnectBackoff backoff;
    int64_t attempt;
    double jitter;
    Duration expected;
};

TEST(ReconnectBackoffTest, Formula) {
    const ReconnectBackoff b{milliseconds(500), seconds(30), 2};
    const Case cases[] = {
        {b, 0, 1, Duration(0)},
        {b, -3, 1, Duration(0)},
        {b, 1, 0, milliseconds(250)},
        {b, 1, 1, milliseconds(500)},
        {b, 1, 7, milliseconds(500)},
        {b, 1, -2, milliseconds(250)},
        {b, 1, 0.5, milliseconds(375)},
        {b, 3, 1, seconds(2)},
        {b, 7, 1, seconds(30)},  // 32 s capped
        {b, 60, 0, seconds(15)}, // large attempts: between half the maximum and the maximum
        {{seconds(40), seconds(30), 2}, 1, 1, seconds(30)},
        // 1.5 s x 1.5 = 2.25 s, then three quarters of it, truncated to whole nanoseconds.
        {{milliseconds(1500), seconds(10), 1.5}, 2, 0.5, Duration(1687500000)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.backoff.delay(c.attempt, c.jitter), c.expected)
            << "attempt " << c.attempt << " jitter " << c.jitter;
}

// Whatever the owner passes, the delay comes back (no endless loop) and stays within reason.
TEST(ReconnectBackoffTest, EndsForAnyAttemptAndMultiplier) {
    const Case cases[] = {
        {{seconds(1), seconds(60), 1}, kTop, 0, milliseconds(500)},
        {{seconds(1), seconds(60), 0.5}, kTop, 1, seconds(1)},
        {{seconds(1), seconds(60), -1}, kTop, 1, seconds(1)},
        {{seconds(1), seconds(60), -2}, kTop, 1, seconds(1)},
        {{seconds(1), seconds(60), kNaN}, kTop, 1, seconds(1)},
        {{seconds(1), seconds(60), kInf}, kTop, 1, seconds(60)},
        {{seconds(1), seconds(60), 1.0 + 1e-12}, kTop, 1, seconds(60)},
        {{seconds(1), seconds(60), 1.0 + 1e-15}, kTop, 0, seconds(30)},
        {{Duration(0), seconds(60), 2}, kTop, 1, Duration(0)},
        {{seconds(1), Duration(kTop), 2}, kTop, 1, Duration(kTop)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.backoff.delay(c.attempt, c.jitter), c.expected) << "multiplier " << c.backoff.multiplier;
}

TEST(ReconnectBackoffTest, NaNJitterCountsAsZero) {
    const ReconnectBackoff b{seconds(2), seconds(30), 2};
    EXPECT_EQ(b.delay(1, kNaN), seconds(1));
    EXPECT_EQ(b.delay(2, -kNaN), seconds(2));
}

} // namespace
} // namespace velto
