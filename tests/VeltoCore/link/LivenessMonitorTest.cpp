#include "VeltoCore/link/LivenessMonitor.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

using std::chrono::milliseconds;
LocalTimestamp at(int64_t ns) {
    return LocalTimestamp{ns};
}

class LivenessMonitorTest : public ::testing::Test {
protected:
    LivenessMonitor monitor{milliseconds(1500), milliseconds(250), at(0)};
};

TEST_F(LivenessMonitorTest, HeartbeatDueAtTheInterval) {
    EXPECT_EQ(monitor.timeoutNanoseconds(), 1'500'000'000);
    EXPECT_EQ(monitor.heartbeatIntervalNanoseconds(), 250'000'000);
    EXPECT_FALSE(monitor.shouldSendHeartbeat(at(249'999'999)));
    EXPECT_TRUE(monitor.shouldSendHeartbeat(at(250'000'000)));
    monitor.noteHeartbeatSent(at(300'000'000));
    EXPECT_FALSE(monitor.shouldSendHeartbeat(at(549'999'999)));
    EXPECT_TRUE(monitor.shouldSendHeartbeat(at(550'000'000)));
}

TEST_F(LivenessMonitorTest, ExpiresOncePerSilence) {
    EXPECT_FALSE(monitor.checkExpiry(at(1'499'999'999)));
    EXPECT_TRUE(monitor.checkExpiry(at(1'500'000'000)));
    EXPECT_FALSE(monitor.checkExpiry(at(5'000'000'000)));
    EXPECT_TRUE(monitor.isExpired());
    EXPECT_EQ(monitor.silenceNanoseconds(at(5'000'000'000)), 5'000'000'000);

    monitor.noteInbound(at(6'000'000'000));
    EXPECT_FALSE(monitor.isExpired());
    EXPECT_FALSE(monitor.checkExpiry(at(7'499'999'999)));
    EXPECT_TRUE(monitor.checkExpiry(at(7'500'000'000)));
}

TEST_F(LivenessMonitorTest, SilenceAndReset) {
    monitor.noteInbound(at(500'000'000));
    EXPECT_EQ(monitor.silenceNanoseconds(at(2'000'000'000)), 1'500'000'000);

    monitor.checkExpiry(at(2'000'000'000));
    monitor.reset(at(10'000'000'000));
    EXPECT_FALSE(monitor.isExpired());
    EXPECT_FALSE(monitor.shouldSendHeartbeat(at(10'249'999'999)));
    EXPECT_TRUE(monitor.shouldSendHeartbeat(at(10'250'000'000)));
    EXPECT_FALSE(monitor.checkExpiry(at(11'499'999'999)));
    EXPECT_TRUE(monitor.checkExpiry(at(11'500'000'000)));
}

TEST(LivenessMonitorDeathTest, RefusesIntervalsThatDoNotFit) {
    struct Case {
        Duration timeout, interval;
    };
    const Case refused[] = {
        {milliseconds(500), milliseconds(250)}, // exactly twice
        {milliseconds(1500), Duration(0)},      // a heartbeat would be due on every tick
        {milliseconds(1500), milliseconds(-250)},
        {Duration(std::numeric_limits<int64_t>::max()),
         Duration(std::numeric_limits<int64_t>::max() / 2 + 1)},
    };
    for (const auto& c : refused)
        EXPECT_DEATH(LivenessMonitor(c.timeout, c.interval, at(0)), "precondition failed")
            << c.interval.count();
    EXPECT_NO_FATAL_FAILURE(LivenessMonitor(Duration(501), Duration(250), at(0)));
}

} // namespace
} // namespace velto
