#include "VeltoCore/base/TimestampSource.h"

#include "VeltoCore/runtime/SleepClock.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(TimestampTest, WireValueIsTheSameBits) {
    EXPECT_EQ(LocalTimestamp{-1}.wireValue(), 18446744073709551615u);
    EXPECT_EQ(RemoteTimestamp::fromWire(18446744073709551615u).nanoseconds, -1);
    EXPECT_EQ(RemoteTimestamp::fromWire(LocalTimestamp{5}.wireValue()).nanoseconds, 5);
}

TEST(TimestampTest, DurationsAndAdvancing) {
    EXPECT_EQ(LocalTimestamp{1'500'000'000}.durationSince(LocalTimestamp{500'000'000}), 1s);
    EXPECT_EQ(RemoteTimestamp{500}.durationSince(RemoteTimestamp{800}), -300ns);
    EXPECT_EQ(LocalTimestamp{0}.advanced(Duration(wholeNanoseconds(std::chrono::duration<double>(1.5)))),
              LocalTimestamp{1'500'000'000});
    EXPECT_EQ(
        LocalTimestamp{7}.advanced(Duration(wholeNanoseconds(std::chrono::duration<double, std::atto>(999)))),
        LocalTimestamp{7});
    // The origin is arbitrary: stamps wrap instead of trapping.
    EXPECT_EQ(LocalTimestamp{std::numeric_limits<int64_t>::max()}.advanced(1ns).nanoseconds,
              std::numeric_limits<int64_t>::min());
}

TEST(ManualTimestampSourceTest, SetAndAdvance) {
    ManualTimestampSource source(10);
    source.advance(5);
    EXPECT_EQ(source.now(), LocalTimestamp{15});
    source.set(3);
    EXPECT_EQ(source.nanoseconds(), 3);
    source.set(std::numeric_limits<int64_t>::max());
    source.advance(1);
    EXPECT_EQ(source.nanoseconds(), std::numeric_limits<int64_t>::min());
}

TEST(SystemTimestampSourceTest, NeverGoesBackwards) {
    SystemTimestampSource source;
    LocalTimestamp previous = source.now();
    EXPECT_GT(previous.nanoseconds, 0);
    for (int i = 0; i < 1000; ++i) {
        const LocalTimestamp next = source.now();
        EXPECT_GE(next, previous);
        previous = next;
    }
}

} // namespace
} // namespace velto
