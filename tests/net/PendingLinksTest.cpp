#include "net/PendingLinks.h"

#include "VeltoCore/runtime/VirtualClock.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

struct FakeHalf {
    int id = 0;
    int forceCancels = 0;
    void forceCancel() { ++forceCancels; }
};
struct FakeControl : FakeHalf {};
struct FakeStream : FakeHalf {};
using Links = BasicPendingLinks<FakeControl, FakeStream>;

const auto kPhone = boost::asio::ip::make_address("192.168.1.20");

struct PendingLinksTest : ::testing::Test {
    VirtualClock clock;
    Links links{clock};
    std::shared_ptr<FakeControl> control(int id) { return std::make_shared<FakeControl>(FakeControl{{id}}); }
    std::shared_ptr<FakeStream> stream(int id) { return std::make_shared<FakeStream>(FakeStream{{id}}); }
};

TEST_F(PendingLinksTest, HalvesJoinOnceInEitherOrder) {
    for (bool controlFirst : {true, false}) {
        SCOPED_TRACE(controlFirst ? "control first" : "stream first");
        Links links{clock};
        auto c = control(1);
        auto s = stream(2);
        const auto first =
            controlFirst ? links.offerControl(c, 42, kPhone) : links.offerStream(s, 42, kPhone);
        EXPECT_FALSE(first);
        const auto pair = controlFirst ? links.offerStream(s, 42, kPhone) : links.offerControl(c, 42, kPhone);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->first, c);
        EXPECT_EQ(pair->second, s);
        EXPECT_EQ(links.waitingControls() + links.waitingStreams(), 0u);
        // A second stream with the same nonce finds nothing left to join.
        EXPECT_FALSE(links.offerStream(stream(3), 42, kPhone));
    }
}

TEST_F(PendingLinksTest, AHalfReplacedUnderItsNonceIsCancelled) {
    auto older = control(1);
    auto newer = control(2);
    EXPECT_FALSE(links.offerControl(older, 7, kPhone));
    EXPECT_FALSE(links.offerControl(newer, 7, kPhone));
    EXPECT_EQ(older->forceCancels, 1);
    EXPECT_EQ(newer->forceCancels, 0);
    const auto pair = links.offerStream(stream(3), 7, kPhone);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, newer);
}

TEST_F(PendingLinksTest, HalvesStrictlyOlderThanTwentySecondsExpireAtTheNextOffer) {
    test::ScopedLogCapture logs;
    auto c = control(1);
    auto s = stream(2);
    EXPECT_EQ(links.nextExpiry(), std::nullopt);
    links.offerControl(c, 70'000, kPhone);
    clock.advance(1s);
    links.offerStream(s, 65'537, kPhone);
    EXPECT_EQ(links.nextExpiry(), SleepInstant{}.advanced(20s + 1ns)); // the oldest half's
    clock.advance(19s);
    links.offerControl(control(3), 1, kPhone); // exactly 20 s: nothing expires
    EXPECT_EQ(c->forceCancels, 0);
    clock.advance(1s + 1ns);
    EXPECT_EQ(c->forceCancels, 0); // the table keeps no timer: an offer or expire() sweeps
    links.offerStream(stream(4), 2, kPhone);
    EXPECT_EQ(c->forceCancels, 1);
    EXPECT_EQ(s->forceCancels, 1);
    EXPECT_EQ(logs->texts("listener"), (std::vector<std::string>{"expiring half-open control link 4464",
                                                                 "expiring half-open stream link 1"}));
    EXPECT_EQ(links.waitingControls(), 1u);
    EXPECT_EQ(links.waitingStreams(), 1u);
}

// A key holder may make halves at will: each side keeps a few per address and a bounded number in all, the
// oldest making room for the newest.
TEST_F(PendingLinksTest, EachSideHoldsAFewHalvesPerAddressAndABoundedNumberInAll) {
    test::ScopedLogCapture logs;
    const auto attacker = boost::asio::ip::make_address("192.168.1.66");
    std::vector<std::shared_ptr<FakeControl>> controls;
    std::vector<std::shared_ptr<FakeStream>> streams;
    for (int i = 0; i < 10; ++i, clock.advance(1ms)) {
        controls.push_back(control(i));
        streams.push_back(stream(i));
        links.offerControl(controls.back(), 1000 + i, attacker);
        links.offerStream(streams.back(), 2000 + i, attacker);
    }
    EXPECT_EQ(links.waitingControls(), Links::kMaximumPerSource);
    EXPECT_EQ(links.waitingStreams(), Links::kMaximumPerSource);
    for (int i = 0; i < 10; ++i) {
        const int dropped = i < 10 - int(Links::kMaximumPerSource);
        EXPECT_EQ(controls[i]->forceCancels, dropped) << i;
        EXPECT_EQ(streams[i]->forceCancels, dropped) << i;
    }
    // The newest of them still joins.
    EXPECT_TRUE(links.offerStream(stream(99), 1009, attacker));

    // Many addresses fill a side; the oldest half of all gives way, whoever sent it.
    auto phone = control(100);
    links.offerControl(phone, 7, kPhone);
    for (uint32_t i = 0; i < Links::kMaximumWaiting; ++i, clock.advance(1ms))
        links.offerControl(control(200), 3000 + i, boost::asio::ip::address_v4(0x0A000000 + i));
    EXPECT_EQ(links.waitingControls(), Links::kMaximumWaiting);
    EXPECT_EQ(controls[6]->forceCancels, 1); // the attacker's oldest went first, then the phone's
    EXPECT_EQ(phone->forceCancels, 1);
    // One line for the first drop; the rest are held back.
    const auto lines = logs->texts("listener");
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "dropping half-open control link 1000 from 192.168.1.66: its address holds too many"}));
}

TEST_F(PendingLinksTest, AStaleControlHalfIsSweptBeforeItsStreamCouldJoinIt) {
    auto c = control(1);
    links.offerControl(c, 9, kPhone);
    clock.advance(21s);
    auto s = stream(2);
    EXPECT_FALSE(links.offerStream(s, 9, kPhone));
    EXPECT_EQ(c->forceCancels, 1);
    EXPECT_EQ(s->forceCancels, 0);
    EXPECT_EQ(links.waitingStreams(), 1u);
}

TEST_F(PendingLinksTest, CancelAllEndsWaitingHalvesAndEveryLaterOffer) {
    auto c = control(1);
    auto s = stream(2);
    links.offerControl(c, 1, kPhone);
    links.offerStream(s, 2, kPhone);
    links.cancelAll();
    EXPECT_EQ(c->forceCancels, 1);
    EXPECT_EQ(s->forceCancels, 1);
    auto late = stream(3);
    EXPECT_FALSE(links.offerStream(late, 1, kPhone));
    EXPECT_EQ(late->forceCancels, 1);
    EXPECT_EQ(links.waitingControls() + links.waitingStreams(), 0u);
}

} // namespace
} // namespace velto
