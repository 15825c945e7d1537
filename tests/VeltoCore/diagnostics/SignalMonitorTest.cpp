#include "VeltoCore/diagnostics/SignalMonitor.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using R = SignalMonitor::Reading;

TEST(SignalMonitorTest, FreshMonitorReadsSevenEmptyRows) {
    const auto rows = SignalMonitor{}.readings(5);
    const MessageType order[] = {MessageType::pointerFrame, MessageType::gestureBoundary,
                                 MessageType::scrollFrame,  MessageType::swipeFrame,
                                 MessageType::pinchFrame,   MessageType::heartbeat,
                                 MessageType::timeSyncReply};
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], (R{order[i], std::nullopt, false, 0}));
}

TEST(SignalMonitorTest, AgesCountsAndTheLiveWindow) {
    SignalMonitor m;
    m.saw(MessageType::pointerFrame, 0);
    EXPECT_EQ(m.readings(0.1)[0], (R{MessageType::pointerFrame, 0.1, true, 1}));
    EXPECT_EQ(m.readings(0.125)[0], (R{MessageType::pointerFrame, 0.125, false, 1}));
    m.saw(MessageType::heartbeat, 3);
    m.saw(MessageType::heartbeat, 2); // the latest noted time wins, even when earlier
    m.saw(MessageType::dockPress, 2); // counted, never shown
    const auto rows = m.readings(2.05);
    EXPECT_EQ(rows[5], (R{MessageType::heartbeat, 2.05 - 2, true, 2}));
    EXPECT_EQ(m.counts[rawValue(MessageType::dockPress)], 1);
    for (const auto& r : rows)
        EXPECT_NE(r.type, MessageType::dockPress);
    m.saw(MessageType::timeSyncReply, 4); // from the future: a negative age, live
    EXPECT_TRUE(m.readings(3.5)[6].isLive);
    EXPECT_LT(*m.readings(3.5)[6].secondsSinceLast, 0);
}

TEST(SignalMonitorTest, TouchPointAndReset) {
    SignalMonitor m;
    m.touch(GestureEdge::began);
    EXPECT_TRUE(m.isTouchDown);
    m.touch(GestureEdge::cancelled);
    EXPECT_FALSE(m.isTouchDown);
    m.touch(GestureEdge::began);
    m.point({1, 2});
    m.point({3, 4});
    EXPECT_EQ(m.lastPoint, (Vec2{3, 4}));
    m.saw(MessageType::scrollFrame, 1);
    m.reset();
    EXPECT_EQ(m, SignalMonitor{});
    EXPECT_FALSE(m.isTouchDown);
    EXPECT_EQ(m.readings(1)[2].count, 0);
}

} // namespace
} // namespace velto
