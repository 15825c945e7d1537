#include "VeltoCore/link/ClockSynchronizer.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A sample whose offset and even round trip come out exactly as given (the peer takes no processing time).
void feed(ClockSynchronizer& s, int64_t offset, int64_t roundTrip) {
    const int64_t t0 = 1'000'000;
    const int64_t t1 = t0 + roundTrip / 2 + offset;
    s.ingest(t0, t1, t1, t0 + roundTrip);
}

TEST(ClockSynchronizerTest, OneSample) {
    ClockSynchronizer s(16);
    const auto sample = s.ingest(0, 1'000'500, 1'000'600, 1'000);
    EXPECT_EQ(sample, (TimeSyncSample{1'000'050, 900}));
    EXPECT_EQ(s.offsetNanoseconds(), 1'000'050);
    EXPECT_EQ(s.uncertaintyNanoseconds(), 450);
    EXPECT_EQ(s.offsetSpreadNanoseconds(), 0);
}

TEST(ClockSynchronizerTest, OffsetTruncatesTowardZero) {
    ClockSynchronizer s(4);
    EXPECT_EQ(s.ingest(0, 0, 0, 3).offsetNanoseconds, -1);
    EXPECT_EQ(s.ingest(0, 3, 3, 3).offsetNanoseconds, 1);
}

TEST(ClockSynchronizerTest, RefusedSamplesLeaveTheWindowAlone) {
    ClockSynchronizer s(4);
    s.ingest(0, 10, 10, 20);
    const auto before = s;
    struct Case {
        int64_t t0, t1, t2, t3;
        TimeSyncError expected;
    };
    const Case cases[] = {
        {55, 10, 9, 7, TimeSyncError::inconsistentTimestamps()},
        {0, 100, 600, 400, TimeSyncError::negativeRoundTrip(-100)},
        // Garbled replies far outside any real clock.
        {kMin, kMax, kMax, kMax, TimeSyncError::outOfRange()},
        {kMax, kMin, kMax, kMin, TimeSyncError::outOfRange()},
        {0, kMin, kMax, 0, TimeSyncError::outOfRange()},
        {kMax, kMin, kMin, kMax, TimeSyncError::outOfRange()},
        {kMin, kMax, kMax, kMin, TimeSyncError::outOfRange()},
        {0, kMax, kMax, kMin, TimeSyncError::negativeRoundTrip(kMin)},
    };
    for (const auto& c : cases) {
        try {
            s.ingest(c.t0, c.t1, c.t2, c.t3);
            ADD_FAILURE() << "accepted " << c.t0 << " " << c.t1 << " " << c.t2 << " " << c.t3;
        } catch (const TimeSyncError& e) {
            EXPECT_EQ(e, c.expected) << e.description();
        }
        EXPECT_EQ(s, before);
    }
    EXPECT_EQ(TimeSyncError::negativeRoundTrip(-100).description(), "negativeRoundTrip(-100)");
    EXPECT_EQ(TimeSyncError::negativeRoundTrip(-100).roundTripNanoseconds(), -100);
}

TEST(ClockSynchronizerTest, ExtremeButRepresentableStampsAreAccepted) {
    ClockSynchronizer s(2);
    // The peer's clock is near the top of its range, ours near the bottom: the offset still fits.
    const auto sample = s.ingest(-4'000'000'000'000'000'000, 4'000'000'000'000'000'000,
                                 4'000'000'000'000'000'000, -4'000'000'000'000'000'000);
    EXPECT_EQ(sample, (TimeSyncSample{8'000'000'000'000'000'000, 0}));
    EXPECT_EQ(s.ingest(0, 0, 0, 0), (TimeSyncSample{0, 0}));
}

TEST(ClockSynchronizerTest, WindowSlidesAndBestSampleIsTheOldestSmallestRoundTrip) {
    ClockSynchronizer s(16);
    for (int i = 1; i <= 17; ++i)
        feed(s, i, 1000 + 2 * i);
    ASSERT_EQ(s.window().size(), 16u);
    EXPECT_EQ(s.window().front().offsetNanoseconds, 2);
    EXPECT_EQ(s.window().back().offsetNanoseconds, 17);
    EXPECT_EQ(s.offsetNanoseconds(), 2);

    ClockSynchronizer t(4);
    feed(t, 5, 100);
    feed(t, -7, 40);
    feed(t, 9, 40);
    EXPECT_EQ(t.offsetNanoseconds(), -7);
    EXPECT_EQ(t.uncertaintyNanoseconds(), 20);
    EXPECT_EQ(t.offsetSpreadNanoseconds(), 16);
}

TEST(ClockSynchronizerTest, Translations) {
    ClockSynchronizer s(4);
    feed(s, 1'000, 0);
    ASSERT_EQ(s.offsetNanoseconds(), 1'000);
    EXPECT_EQ(s.localTime(RemoteTimestamp{5'000}), LocalTimestamp{4'000});
    EXPECT_EQ(s.oneWayLatency(RemoteTimestamp{5'000}, LocalTimestamp{4'300}), Duration(300));
    EXPECT_EQ(s.oneWayLatency(RemoteTimestamp{5'000}, LocalTimestamp{3'900}), Duration(-100));

    // Stamps at the ends of the range saturate instead of wrapping.
    EXPECT_EQ(s.localTime(RemoteTimestamp{kMin}), LocalTimestamp{kMin});
    EXPECT_EQ(s.oneWayLatency(RemoteTimestamp{kMin}, LocalTimestamp{kMax}), Duration(kMax));
    EXPECT_EQ(s.oneWayLatency(RemoteTimestamp{kMax}, LocalTimestamp{kMin}), Duration(kMin));
}

TEST(ClockSynchronizerTest, SpreadSaturates) {
    ClockSynchronizer s(4);
    s.ingest(0, kMax, kMax, 0); // offset kMax, round trip 0
    s.ingest(0, kMin, kMin, 0); // offset kMin
    EXPECT_EQ(s.offsetSpreadNanoseconds(), kMax);
}

TEST(ClockSynchronizerTest, EmptyWindowAnswersNone) {
    const ClockSynchronizer s(16);
    EXPECT_TRUE(s.window().empty());
    EXPECT_EQ(s.bestSample(), std::nullopt);
    EXPECT_EQ(s.offsetNanoseconds(), std::nullopt);
    EXPECT_EQ(s.uncertaintyNanoseconds(), std::nullopt);
    EXPECT_EQ(s.offsetSpreadNanoseconds(), std::nullopt);
    EXPECT_EQ(s.localTime(RemoteTimestamp{5}), std::nullopt);
    EXPECT_EQ(s.oneWayLatency(RemoteTimestamp{5}, LocalTimestamp{6}), std::nullopt);
}

TEST(ClockSynchronizerDeathTest, WindowOfAtLeastOne) {
    EXPECT_DEATH(ClockSynchronizer(0), "precondition failed");
    ClockSynchronizer one(1);
    feed(one, 3, 10);
    feed(one, 4, 20);
    EXPECT_EQ(one.window(), (std::vector<TimeSyncSample>{{4, 20}}));
}

} // namespace
} // namespace velto
