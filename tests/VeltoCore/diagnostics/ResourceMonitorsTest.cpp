#include "VeltoCore/diagnostics/HitchMonitor.h"
#include "VeltoCore/diagnostics/LeakWatch.h"
#include "VeltoCore/diagnostics/ProcessResources.h"
#include "tests/support/FakeProcessResourceReader.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(HitchMonitorTest, IntervalsHitchesAndWorst) {
    HitchMonitor m(0.01, 2.0);
    for (double t : {0.0, 0.01, 0.02, 0.05})
        m.record(t);
    EXPECT_EQ(m.harvest(), (HitchReading{3, 1, 0.05 - 0.02}));
    EXPECT_EQ(m.harvest(), HitchReading{});

    m.record(0.05); // same time as the last tick: nothing
    m.record(0.04); // backwards: nothing, but becomes the last tick
    EXPECT_EQ(m.harvest(), HitchReading{});
    m.record(0.06); // measured from the tick before the harvest
    const auto r = m.harvest();
    EXPECT_EQ(r.intervals, 1);
    EXPECT_EQ(r.hitches, 0);
    EXPECT_NEAR(r.worstSeconds, 0.02, 1e-12);
    EXPECT_TRUE(r.isClean());

    HitchMonitor exact(0.25, 2.0); // binary-exact numbers: an interval of exactly factor × expected
    exact.record(0);
    exact.record(0.5);
    EXPECT_EQ(exact.harvest().hitches, 0);
    EXPECT_EQ((HitchReading{1, 1, 0.0254}).worstMilliseconds(), 25.4);
}

TEST(LeakWatchTest, FloorsAndGrowth) {
    LeakWatch w(3, 3, 100, 2);
    for (int64_t f : {500, 400})
        EXPECT_FALSE(w.record(f));
    EXPECT_FALSE(w.record(450));
    EXPECT_EQ(w.floors, std::vector<int64_t>{400});
    EXPECT_FALSE(w.record(700));
    EXPECT_FALSE(w.record(600));
    const auto g = w.record(650);
    EXPECT_EQ(g, (LeakWatch::Growth{400, 600, 1}));
    EXPECT_EQ(g->byBytes(), 200);
    for (int64_t f : {450, 460})
        EXPECT_FALSE(w.record(f));
    EXPECT_FALSE(w.record(470)); // 450 - 400 is under the threshold
    // The fourth bucket pushes out 400: growth is now measured from 600.
    EXPECT_FALSE(w.record(800));
    EXPECT_FALSE(w.record(800));
    EXPECT_EQ(w.record(800), (LeakWatch::Growth{600, 800, 2}));
    EXPECT_EQ(w.floors, (std::vector<int64_t>{600, 450, 800}));
    w.reset();
    EXPECT_TRUE(w.floors.empty());
    EXPECT_FALSE(w.bucketFloor);
    EXPECT_EQ(w.bucketFilled, 0);
}

TEST(LeakWatchTest, ThresholdIsExclusiveAndPreconditionsHold) {
    LeakWatch w(1, 2, 100, 2);
    w.record(1000);
    EXPECT_FALSE(w.record(1100));
    EXPECT_TRUE(w.record(1201));
    EXPECT_EQ((LeakWatch::Growth{0, 12'582'912, 1}).byMegabytes(), 12.0);
    EXPECT_DEATH(LeakWatch(0, 2, 1, 2), "precondition failed");
    EXPECT_DEATH(LeakWatch(1, 1, 1, 2), "precondition failed");
    EXPECT_DEATH(LeakWatch(1, 2, 1, 1), "precondition failed");
}

TEST(ProcessResourcesTest, ReadsThroughTheInstalledReader) {
    auto previous = ProcessResources::setReader(nullptr);
    EXPECT_EQ(ProcessResources::sample(), ResourceSample{});
    auto fake = std::make_shared<test::FakeProcessResourceReader>();
    fake->footprint = 3 * 1048576;
    fake->cpu = 1.5;
    ProcessResources::setReader(fake);
    EXPECT_EQ(ProcessResources::sample(), (ResourceSample{3 * 1048576, 1.5}));
    EXPECT_EQ(ProcessResources::sample().footprintMegabytes(), 3.0);
    fake->cpu.reset();
    EXPECT_FALSE(ProcessResources::cpuSeconds());
    EXPECT_EQ(ProcessResources::footprintBytes(), 3 * 1048576);
    ProcessResources::setReader(previous);
}

} // namespace
} // namespace velto
