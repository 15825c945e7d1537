#include "VeltoCore/link/DatagramQueue.h"

#include "tests/support/VirtualTime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::Probe;
using test::VirtualTime;

Datagram reliable(uint8_t tag) {
    return {Channel::reliable, {tag}};
}
Datagram unreliable(uint8_t tag) {
    return {Channel::unreliable, {tag}};
}

bool failedClosed(const Probe<Datagram>& p) {
    if (!p.finished || !p.error) return false;
    try {
        std::rethrow_exception(p.error);
    } catch (const TransportError& e) {
        return e == TransportError::closed();
    } catch (...) {
    }
    return false;
}

struct DatagramQueueTest : ::testing::Test {
    std::shared_ptr<Probe<Datagram>> pop() { return vt.probe(queue.pop()); }
    // Pops until the queue fails; what came out, in order.
    std::vector<Datagram> drain() {
        std::vector<Datagram> out;
        for (int i = 0; i < 100; ++i) {
            auto p = pop();
            if (!p->succeeded()) {
                EXPECT_TRUE(failedClosed(*p));
                break;
            }
            out.push_back(*p->value);
        }
        return out;
    }

    VirtualTime vt;
    DatagramQueue queue;
};

TEST_F(DatagramQueueTest, FirstInFirstOutAcrossLanes) {
    queue.push(unreliable(1));
    queue.push(reliable(2));
    queue.push(unreliable(3));
    EXPECT_EQ(queue.depth(), 3);
    queue.finish();
    EXPECT_EQ(drain(), (std::vector<Datagram>{unreliable(1), reliable(2), unreliable(3)}));
}

TEST_F(DatagramQueueTest, WaitingReceiverTakesTheNextPush) {
    auto p = pop();
    EXPECT_FALSE(p->finished);
    queue.push(reliable(7));
    EXPECT_EQ(queue.depth(), 0);
    vt.runUntilIdle();
    ASSERT_TRUE(p->succeeded());
    EXPECT_EQ(*p->value, reliable(7));
}

TEST_F(DatagramQueueTest, SeveralWaitingReceiversAreServedInArrivalOrder) {
    auto first = pop();
    auto second = pop();
    auto third = pop();
    queue.push(reliable(1));
    queue.push(reliable(2));
    vt.runUntilIdle();
    EXPECT_EQ(*first->value, reliable(1));
    EXPECT_EQ(*second->value, reliable(2));
    EXPECT_FALSE(third->finished);
}

TEST_F(DatagramQueueTest, ClosingKeepsOrDiscardsWhatIsBuffered) {
    struct Case {
        const char* name;
        std::function<void(DatagramQueue&)> close;
        std::vector<Datagram> drained;
    };
    const std::vector<Case> cases{
        {"finish", [](DatagramQueue& q) { q.finish(); }, {reliable(1), unreliable(2), reliable(3)}},
        {"finish twice",
         [](DatagramQueue& q) { q.finish(), q.finish(); },
         {reliable(1), unreliable(2), reliable(3)}},
        {"abort", [](DatagramQueue& q) { q.abort(); }, {}},
        {"finish then abort", [](DatagramQueue& q) { q.finish(), q.abort(); }, {}},
    };
    for (const auto& c : cases) {
        DatagramQueue q;
        for (auto d : {reliable(1), unreliable(2), reliable(3)})
            q.push(d);
        c.close(q);
        q.push(reliable(9)); // dropped: the queue is closed
        EXPECT_EQ(q.depth(), int64_t(c.drained.size())) << c.name;
        std::vector<Datagram> out;
        for (std::size_t i = 0; i <= c.drained.size(); ++i) {
            auto p = vt.probe(q.pop());
            if (i < c.drained.size())
                out.push_back(p->value.value_or(Datagram{}));
            else
                EXPECT_TRUE(failedClosed(*p)) << c.name;
        }
        EXPECT_EQ(out, c.drained) << c.name;
    }
}

TEST_F(DatagramQueueTest, WaitingReceiverFailsWhenTheQueueCloses) {
    for (bool abort : {false, true}) {
        DatagramQueue q;
        auto p = vt.probe(q.pop());
        abort ? q.abort() : q.finish();
        vt.runUntilIdle();
        EXPECT_TRUE(failedClosed(*p)) << abort;
    }
}

TEST_F(DatagramQueueTest, DestroyingTheQueueFailsWaitingReceivers) {
    std::shared_ptr<Probe<Datagram>> p;
    {
        DatagramQueue q;
        p = vt.probe(q.pop());
    }
    vt.runUntilIdle();
    EXPECT_TRUE(failedClosed(*p));
}

TEST_F(DatagramQueueTest, CancelledReceiverLeavesNoTraceAndTakesNothing) {
    auto p = pop();
    auto later = pop();
    p->cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(p->cancelled());

    queue.push(reliable(1)); // goes to the receiver that is still waiting, not the cancelled one
    queue.push(reliable(2));
    vt.runUntilIdle();
    EXPECT_EQ(*later->value, reliable(1));
    EXPECT_EQ(queue.depth(), 1);
}

TEST_F(DatagramQueueTest, ReceiverCancelledAfterItWasServedKeepsTheDatagram) {
    auto p = pop();
    queue.push(reliable(1)); // resumes the receiver (posted), then the cancellation arrives
    p->cancel();
    vt.runUntilIdle();
    ASSERT_TRUE(p->succeeded());
    EXPECT_EQ(*p->value, reliable(1));
    EXPECT_EQ(queue.depth(), 0);
}

TEST_F(DatagramQueueTest, TaskCancelledBeforePopGetsTheCancellation) {
    for (bool buffered : {false, true}) {
        DatagramQueue q;
        if (buffered) q.push(reliable(1));
        auto body = [&q]() -> asio::awaitable<Datagram> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return co_await q.pop();
        };
        auto p = test::spawnProbe(vt.io, body());
        vt.io.poll_one(); // started, yielding before its pop
        p->cancel();
        vt.runUntilIdle();
        EXPECT_TRUE(p->cancelled()) << buffered;
        EXPECT_EQ(q.depth(), buffered ? 1 : 0); // a datagram it did not take stays
    }
}

TEST(DatagramQueueLimitTest, OldestUnreliableDropsPastTheCapReliableNever) {
    VirtualTime vt;
    DatagramQueue q(3);
    for (auto d : {unreliable(1), reliable(2), unreliable(3), unreliable(4), reliable(5), unreliable(6)})
        q.push(d);
    for (uint8_t i = 10; i < 20; ++i)
        q.push(reliable(i));
    EXPECT_EQ(q.droppedUnreliableCount(), 1);
    EXPECT_EQ(q.depth(), 15);

    std::vector<Datagram> expected{reliable(2), unreliable(3), unreliable(4), reliable(5), unreliable(6)};
    for (uint8_t i = 10; i < 20; ++i)
        expected.push_back(reliable(i));
    q.finish();
    std::vector<Datagram> out;
    for (int i = 0; i < 15; ++i)
        out.push_back(vt.probe(q.pop())->value.value_or(Datagram{}));
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace velto
