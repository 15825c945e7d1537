#include "VeltoCore/diagnostics/PerformanceTrace.h"

#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using S = PipelineStage;
const std::string dot = " \u00b7 ";

// A receiver trace at 120/s with a one-second window, scripted resource samples and captured lines.
struct TraceFixture : ::testing::Test {
    ResourceSample nextSample;
    int samples = 0;
    std::vector<std::string> lines;
    PerformanceTrace trace{PipelineRole::receiver, 1.0, 120,
                           [this] {
                               ++samples;
                               return nextSample;
                           },
                           [this](const std::string& l) { lines.push_back(l); }};

    std::vector<std::string> take() { return std::exchange(lines, {}); }
    // Glide ticks every 8 ms from `from` for one window, with frames arriving and moves posted.
    void busyWindow(double from) {
        for (int i = 1; i <= 125; ++i) {
            trace.cadence(S::glideTick, from + i * 0.008);
            trace.count(S::frameReceived, 1);
        }
    }
};

TEST_F(TraceFixture, FirstHarvestOpensTheWindowAndDropsEarlierCounts) {
    trace.count(S::frameReceived, 500);
    trace.harvest(10.0);
    EXPECT_TRUE(take().empty());
    trace.count(S::frameReceived, 0);
    trace.count(S::frameReceived, -4);
    trace.harvest(10.5);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(samples, 2); // sampled on every call all the same
    trace.harvest(11.0);
    EXPECT_EQ(take(), std::vector<std::string>{"perf receiver: idle"});
}

TEST_F(TraceFixture, SummaryCarriesGapsHitchesMemoryAndCpu) {
    nextSample = {200 * 1048576 + 600000, 10.0};
    trace.harvest(0);
    for (int i = 1; i <= 100; ++i)
        trace.cadence(S::glideTick, i * 0.008);
    trace.cadence(S::glideTick, 0.84); // one 40 ms interval
    trace.count(S::frameReceived, 101);
    trace.harvest(1.0);
    EXPECT_EQ(take(),
              (std::vector<std::string>{"perf receiver: frameReceived 101/s" + dot + "glideTick 101/s" + dot +
                                            "worst gap 40ms" + dot + "hitches 1" + dot + "mem 201MB",
                                        "perf WARNING: 1 hitches, worst gap 40ms"}));

    nextSample = {std::nullopt, 10.25}; // no footprint: no mem part; cpu from the baseline
    trace.harvest(2.0);
    EXPECT_EQ(take(), (std::vector<std::string>{"perf receiver: idle" + dot + "cpu 25%",
                                                "perf recovered: the pipeline is clear again"}));

    nextSample = {1048576, std::nullopt}; // no cpu: no cpu part, baseline kept
    trace.harvest(3.0);
    EXPECT_EQ(take(), std::vector<std::string>{"perf receiver: idle" + dot + "mem 1MB"});
    nextSample = {1048576, 11.25};
    trace.harvest(5.0);
    EXPECT_EQ(take(), std::vector<std::string>{"perf receiver: idle" + dot + "mem 1MB" + dot + "cpu 50%"});
}

TEST_F(TraceFixture, ComplaintsAreLoggedOncePerText) {
    trace.harvest(0);
    for (int i = 1; i <= 125; ++i)
        trace.cadence(S::glideTick, i * 0.008);
    trace.harvest(1.0);
    const std::string stalled =
        "perf STALLED: ticking 125/s with no frames arriving - the peer has stopped sending";
    auto out = take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], stalled);

    for (int i = 1; i <= 125; ++i)
        trace.cadence(S::glideTick, 1.0 + i * 0.008);
    trace.harvest(2.0);
    EXPECT_EQ(take().size(), 1u); // same text: only the summary

    for (int i = 1; i <= 100; ++i)
        trace.cadence(S::glideTick, 2.0 + i * 0.01); // a new rate: a new text
    trace.harvest(3.0);
    out = take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "perf STALLED: ticking 100/s with no frames arriving - the peer has stopped sending");

    busyWindow(3.0);
    trace.harvest(4.0);
    out = take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "perf recovered: the pipeline is clear again");
    busyWindow(4.0);
    trace.harvest(5.0);
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(TraceFixture, SessionEndForgetsComplaintsAndBaselines) {
    nextSample = {std::nullopt, 1.0};
    trace.harvest(0);
    for (int i = 1; i <= 125; ++i)
        trace.cadence(S::glideTick, i * 0.008);
    trace.harvest(1.0);
    EXPECT_EQ(take().size(), 2u);
    trace.sessionEnded();
    busyWindow(1.0);
    nextSample = {std::nullopt, 2.0};
    trace.harvest(2.0);
    const auto out = take();
    ASSERT_EQ(out.size(), 1u); // no recovery line, and no cpu part without a baseline
    EXPECT_EQ(out[0].find("cpu"), std::string::npos);
}

TEST_F(TraceFixture, LeakComplaintOnlyInTheWindowThatClosesABucket) {
    trace.harvest(0);
    double t = 0;
    int64_t mb = 100;
    std::vector<std::string> leakLines;
    // Four buckets of 30 windows, the floor rising 3 MiB a bucket: 9 MiB over three buckets.
    for (int bucket = 0; bucket < 4; ++bucket, mb += 3) {
        for (int i = 0; i < 30; ++i) {
            busyWindow(t);
            nextSample = {mb * 1048576, std::nullopt};
            t += 1.0;
            trace.harvest(t);
            for (auto& l : take())
                if (l.rfind("perf WARNING: memory", 0) == 0 || l.rfind("perf recovered", 0) == 0)
                    leakLines.push_back(l + " @" + std::to_string(bucket * 30 + i));
        }
    }
    EXPECT_EQ(leakLines,
              (std::vector<std::string>{
                  "perf WARNING: memory floor rose 9.0MB with no session change - likely a leak @119"}));
    busyWindow(t);
    trace.harvest(t + 1.0);
    EXPECT_EQ(take().back(), "perf recovered: the pipeline is clear again");
}

TEST(PerformanceTraceThreadedTest, CountsFromSeveralThreadsAllArrive) {
    std::vector<std::string> lines;
    PerformanceTrace trace(
        PipelineRole::receiver, 1.0, 120, [] { return ResourceSample{}; },
        [&](const std::string& l) { lines.push_back(l); });
    trace.harvest(0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                trace.count(S::frameReceived, 1);
                trace.count(S::movePosted, 1);
            }
        });
    for (auto& th : threads)
        th.join();
    trace.harvest(2.0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "perf receiver: frameReceived 2000/s" + dot + "movePosted 2000/s");
}

} // namespace
} // namespace velto
