#include "VeltoCore/link/OutboundSequencer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

TEST(OutboundSequencerTest, OneCounterPerKindStartingAtOne) {
    OutboundSequencer s;
    EXPECT_EQ(s.next(MessageType::hello), 1u);
    EXPECT_EQ(s.next(MessageType::hello), 2u);
    EXPECT_EQ(s.next(MessageType::heartbeatAck), 1u);
    s.reset();
    EXPECT_EQ(s.next(MessageType::hello), 1u);
    EXPECT_EQ(s.next(MessageType::heartbeatAck), 1u);
}

TEST(OutboundSequencerTest, WrapsToZero) {
    OutboundSequencer s;
    s.resume(MessageType::pointerFrame, 4294967295u);
    EXPECT_EQ(s.next(MessageType::pointerFrame), 0u);
    EXPECT_EQ(s.next(MessageType::pointerFrame), 1u);
}

TEST(OutboundSequencerTest, PacketTakesTheKindsNextNumberAndTheStamp) {
    OutboundSequencer s;
    s.next(MessageType::heartbeat);
    const Packet p = s.packet(Heartbeat{42}, LocalTimestamp{5});
    EXPECT_EQ(p.sequence, 2u);
    EXPECT_EQ(p.timestamp, 5u);
    EXPECT_EQ(p.payload, Payload(Heartbeat{42}));
    EXPECT_EQ(s.packet(Heartbeat{}, LocalTimestamp{-1}).timestamp, 18446744073709551615u);
}

TEST(OutboundSequencerThreadedTest, NumbersOfOneKindAreUnique) {
    OutboundSequencer s;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(s.next(MessageType::pointerFrame));
                s.next(MessageType::heartbeat);
            }
        });
    for (auto& t : threads)
        t.join();
    std::vector<uint32_t> all;
    for (auto& g : got) {
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end())); // each caller sees its numbers increase
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    for (int i = 0; i < kThreads * kEach; ++i)
        ASSERT_EQ(all[i], uint32_t(i + 1));
}

} // namespace
} // namespace velto
