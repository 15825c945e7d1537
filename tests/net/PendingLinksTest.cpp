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
        const auto first = controlFirst ? links.offerControl(c, 42) : links.offerStream(s, 42);
        EXPECT_FALSE(first);
        const auto pair = controlFirst ? links.offerStream(s, 42) : links.offerControl(c, 42);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->first, c);
        EXPECT_EQ(pair->second, s);
        EXPECT_EQ(links.waitingControls() + links.waitingStreams(), 0u);
        // A second stream with the same nonce finds nothing left to join.
        EXPECT_FALSE(links.offerStream(stream(3), 42));
    }
}

TEST_F(PendingLinksTest, AHalfReplacedUnderItsNonceIsCancelled) {
    auto older = control(1);
    auto newer = control(2);
    EXPECT_FALSE(links.offerControl(older, 7));
    EXPECT_FALSE(links.offerControl(newer, 7));
    EXPECT_EQ(older->forceCancels, 1);
    EXPECT_EQ(newer->forceCancels, 0);
    const auto pair = links.offerStream(stream(3), 7);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, newer);
}

TEST_F(PendingLinksTest, HalvesStrictlyOlderThanTwentySecondsExpireAtTheNextOffer) {
    test::ScopedLogCapture logs;
    auto c = control(1);
    auto s = stream(2);
    links.offerControl(c, 70'000);
    links.offerStream(s, 65'537);
    clock.advance(20s);
    links.offerControl(control(3), 1); // exactly 20 s: nothing expires
    EXPECT_EQ(c->forceCancels, 0);
    clock.advance(1ns);
    EXPECT_EQ(c->forceCancels, 0); // no timer: only an offer sweeps
    links.offerStream(stream(4), 2);
    EXPECT_EQ(c->forceCancels, 1);
    EXPECT_EQ(s->forceCancels, 1);
    EXPECT_EQ(logs->texts("listener"), (std::vector<std::string>{"expiring half-open control link 4464",
                                                                 "expiring half-open stream link 1"}));
    EXPECT_EQ(links.waitingControls(), 1u);
    EXPECT_EQ(links.waitingStreams(), 1u);
}

TEST_F(PendingLinksTest, AStaleControlHalfIsSweptBeforeItsStreamCouldJoinIt) {
    auto c = control(1);
    links.offerControl(c, 9);
    clock.advance(21s);
    auto s = stream(2);
    EXPECT_FALSE(links.offerStream(s, 9));
    EXPECT_EQ(c->forceCancels, 1);
    EXPECT_EQ(s->forceCancels, 0);
    EXPECT_EQ(links.waitingStreams(), 1u);
}

TEST_F(PendingLinksTest, CancelAllEndsWaitingHalvesAndEveryLaterOffer) {
    auto c = control(1);
    auto s = stream(2);
    links.offerControl(c, 1);
    links.offerStream(s, 2);
    links.cancelAll();
    EXPECT_EQ(c->forceCancels, 1);
    EXPECT_EQ(s->forceCancels, 1);
    auto late = stream(3);
    EXPECT_FALSE(links.offerStream(late, 1));
    EXPECT_EQ(late->forceCancels, 1);
    EXPECT_EQ(links.waitingControls() + links.waitingStreams(), 0u);
}

} // namespace
} // namespace velto
