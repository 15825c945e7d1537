#include "VeltoCore/diagnostics/MotionQuality.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

std::string line(int n, const char* p50, const char* spread, int negligible, int dry, int gap, int empty) {
    return "motion frames " + std::to_string(n) + " \u00b7 p50 " + p50 + "pt \u00b7 spread " + spread +
           "x \u00b7 negligible " + std::to_string(negligible) + " \u00b7 DRY SPELL " + std::to_string(dry) +
           "ms \u00b7 worst arrival gap " + std::to_string(gap) + "ms \u00b7 empty frames " +
           std::to_string(empty);
}

TEST(MotionQualityTest, DrainWithoutMovesClearsThePeriod) {
    MotionQuality q;
    q.recordArrival(0, 1.0);
    q.recordArrival(0, 1.5);
    EXPECT_FALSE(q.drain());
    EXPECT_EQ(q.emptyFrames, 0);
    EXPECT_EQ(q.worstArrivalGapSeconds, 0);
    q.record(1, 2.0);
    EXPECT_EQ(q.drain(), line(1, "1.00", "1.0", 0, 0, 0, 0));
}

TEST(MotionQualityTest, SingleNegligibleMove) {
    MotionQuality q;
    q.record(0.05, 1);
    EXPECT_EQ(q.negligibleFrames, 1);
    EXPECT_EQ(q.drain(), line(1, "0.05", "1.0", 1, 0, 0, 0));
    EXPECT_EQ(q.negligibleFrames, 0);
    EXPECT_FALSE(q.startedSeconds);
}

TEST(MotionQualityTest, QuantilesRoundDownTheirIndex) {
    MotionQuality q;
    for (double m : {2.0, 0.0, 0.5, 0.0, 0.0})
        q.record(m, 1);
    EXPECT_EQ(q.drain(), line(5, "0.00", "500.0", 3, 0, 0, 0));
}

TEST(MotionQualityTest, DrySpellsAndArrivalGapsSpanDrains) {
    MotionQuality q;
    q.record(0.1, 1.0); // exactly the threshold is meaningful
    q.record(0.05, 1.1);
    q.record(1, 1.25);
    q.record(1, 1.30);
    EXPECT_EQ(q.negligibleFrames, 1);
    EXPECT_EQ(q.longestDrySpellSeconds, 0.25);

    MotionQuality t;
    t.record(1, 1.0);
    t.record(1, 1.2499);
    EXPECT_EQ(t.drain(), line(2, "1.00", "1.0", 0, 249, 0, 0)); // truncated, not rounded

    MotionQuality a;
    a.recordArrival(3, 5.0);
    a.recordArrival(3, 5.125);
    a.record(1, 5.1);
    a.drain();
    a.recordArrival(0, 5.375);
    a.record(1, 5.4);
    EXPECT_EQ(a.drain(), line(1, "1.00", "1.0", 0, 300, 250, 1));
}

} // namespace
} // namespace velto
