#include "VeltoCore/diagnostics/LatencyRecorder.h"

#include "VeltoCore/diagnostics/RegressionBand.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

TEST(LatencyRecorderTest, EmptySnapshotHasNoFigures) {
    LatencyRecorder recorder(8);
    const auto s = recorder.snapshot();
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(s.lossRate(), 0);
    EXPECT_FALSE(s.percentile(0.5));
    EXPECT_FALSE(s.p50());
    EXPECT_FALSE(s.p95());
    EXPECT_FALSE(s.p99());
    EXPECT_FALSE(s.minimum());
    EXPECT_FALSE(s.maximum());
    EXPECT_FALSE(s.mean());
    EXPECT_FALSE(s.jitter());
    EXPECT_DEATH(LatencyRecorder(0), "precondition failed");
}

TEST(LatencyRecorderTest, RingOverwritesOldestAndEvictsLostSamples) {
    LatencyRecorder three(3);
    for (int64_t v : {10, 20, 30, 40})
        three.record(v, true);
    auto s = three.snapshot();
    EXPECT_EQ(s.sortedNanoseconds, (std::vector<int64_t>{20, 30, 40}));
    EXPECT_EQ(s.deliveredCount, 3);
    EXPECT_EQ(s.lostCount, 0);

    LatencyRecorder two(2);
    two.record(5, false);
    s = two.snapshot();
    EXPECT_EQ(s.lostCount, 1);
    EXPECT_EQ(s.deliveredCount, 0);
    EXPECT_EQ(s.lossRate(), 1.0);
    two.record(6, true);
    s = two.snapshot();
    EXPECT_EQ(s.sortedNanoseconds, (std::vector<int64_t>{5, 6})); // a lost delay is still an entry
    EXPECT_EQ(s.lossRate(), 0.5);
    two.record(7, true);
    s = two.snapshot();
    EXPECT_EQ(s.lostCount, 0);
    EXPECT_EQ(s.deliveredCount, 2);
    EXPECT_EQ(s.sortedNanoseconds, (std::vector<int64_t>{6, 7}));
}

TEST(LatencyRecorderTest, ResetEmptiesLogically) {
    LatencyRecorder recorder(4);
    recorder.record(1, false);
    recorder.record(2, true);
    recorder.reset();
    EXPECT_EQ(recorder.snapshot(), LatencySnapshot{});
    recorder.record(9, true);
    EXPECT_EQ(recorder.snapshot().sortedNanoseconds, std::vector<int64_t>{9});
    EXPECT_EQ(recorder.snapshot().lostCount, 0);
}

TEST(LatencySnapshotTest, NearestRankPercentiles) {
    LatencySnapshot four{{10, 20, 30, 40}, 4, 0};
    EXPECT_EQ(four.percentile(0.5), 20);
    EXPECT_EQ(four.percentile(0), 10);
    EXPECT_EQ(four.percentile(-3), 10);
    EXPECT_EQ(four.percentile(1), 40);
    EXPECT_EQ(four.percentile(7), 40);
    EXPECT_EQ(four.percentile(0.26), 20);
    EXPECT_FALSE(four.percentile(std::numeric_limits<double>::quiet_NaN()));

    LatencySnapshot hundred;
    for (int64_t i = 1; i <= 100; ++i)
        hundred.sortedNanoseconds.push_back(i * 1000);
    EXPECT_EQ(hundred.p95(), 95000);
    EXPECT_EQ(hundred.p99(), 99000);
    EXPECT_EQ(hundred.p50(), 50000);
    EXPECT_EQ(hundred.jitter(), 49000);

    LatencySnapshot one{{7}, 1, 0};
    EXPECT_EQ(one.p50(), 7);
    EXPECT_EQ(one.p99(), 7);
    EXPECT_EQ(one.minimum(), 7);
    EXPECT_EQ(one.maximum(), 7);
    EXPECT_EQ(one.mean(), 7.0);
    EXPECT_EQ(one.jitter(), 0);
}

TEST(LatencySnapshotTest, MeanDoesNotOverflowNearTheLimit) {
    constexpr int64_t big = std::numeric_limits<int64_t>::max() - 1;
    LatencySnapshot s{{big, big, big}, 3, 0};
    EXPECT_DOUBLE_EQ(*s.mean(), double(big));
    LatencySnapshot mixed{{-4, 10}, 2, 0};
    EXPECT_EQ(mixed.mean(), 3.0);
}

TEST(RegressionBandTest, BoundsAndVerdicts) {
    const RegressionBand band(1'000'000, 0.1);
    EXPECT_EQ(band.upperBound(), 1'100'000);
    EXPECT_EQ(band.lowerBound(), 900'000);
    EXPECT_EQ(band.evaluate(1'100'000), RegressionBand::Verdict(RegressionBand::WithinBand{}));
    EXPECT_EQ(band.evaluate(900'000), RegressionBand::Verdict(RegressionBand::WithinBand{}));
    const auto up = band.evaluate(1'100'001);
    ASSERT_TRUE(std::holds_alternative<RegressionBand::Regressed>(up));
    EXPECT_DOUBLE_EQ(std::get<RegressionBand::Regressed>(up).by, 0.100001);
    const auto down = band.evaluate(899'999);
    ASSERT_TRUE(std::holds_alternative<RegressionBand::ImprobablyFast>(down));
    EXPECT_DOUBLE_EQ(std::get<RegressionBand::ImprobablyFast>(down).by, 0.100001);
    for (double bad : {0.0, 1.0, -0.5, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_DEATH(RegressionBand(1, bad), "precondition failed") << bad;
}

} // namespace
} // namespace velto
