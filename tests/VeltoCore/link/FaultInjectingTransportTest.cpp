#include "VeltoCore/link/FaultInjectingTransport.h"

#include "tests/support/RecordingTransport.h"
#include "tests/support/VirtualTime.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

using test::RecordingTransport;
using test::VirtualTime;

Datagram reliable(uint8_t tag) {
    return {Channel::reliable, {tag}};
}
Datagram unreliable(uint8_t tag) {
    return {Channel::unreliable, {tag}};
}

TEST(SplitMix64Test, PublishedSequenceForSeedZero) {
    SplitMix64 g(0);
    for (uint64_t expected : {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                              0xF88BB8A8724C81ECull, 0x1B39896A51A8749Bull})
        EXPECT_EQ(g.next(), expected);

    SplitMix64 a(12345), b(12345);
    for (int i = 0; i < 100; ++i) {
        const double u = a.nextUnitInterval();
        EXPECT_EQ(u, b.nextUnitInterval());
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    // The largest draw still lies below 1.
    EXPECT_LT(double(std::numeric_limits<uint64_t>::max() >> 11) * 0x1.0p-53, 1.0);
}

TEST(LockedGeneratorTest, CertainOutcomesDoNotDraw) {
    LockedGenerator g(0);
    for (double p : {0.0, -3.0, 1.0, 7.0, -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(g.chance(p), p >= 1) << p;
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFull); // still the first value

    EXPECT_FALSE(g.chance(std::nan(""))); // draws, never true
    EXPECT_EQ(g.next(), 0x06C45D188009454Full);
}

struct FaultInjectingTransportTest : ::testing::Test {
    std::shared_ptr<FaultInjectingTransport> make(FaultProfile profile, uint64_t seed = 0) {
        return std::make_shared<FaultInjectingTransport>(base, profile, seed);
    }
    void send(Transport& t, Datagram d) { EXPECT_TRUE(vt.probe(t.sendDatagram(std::move(d)))->succeeded()); }

    VirtualTime vt;
    std::shared_ptr<RecordingTransport> base = std::make_shared<RecordingTransport>();
};

TEST_F(FaultInjectingTransportTest, SeededProfilesGiveTheirExactFaults) {
    struct Case {
        const char* name;
        FaultProfile profile;
        int count;
        std::vector<uint8_t> delivered;
        FaultStatistics stats;
    };
    const std::vector<Case> cases{
        {"perfect", FaultProfile::perfect(), 4, {1, 2, 3, 4}, {4, 4, 0, 0, 0}},
        {"lossy", FaultProfile::lossy(0.5), 3, {1}, {3, 1, 2, 0, 0}},
        {"hostile", FaultProfile::hostile(), 4, {1, 1, 2, 4, 3}, {4, 5, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        base = std::make_shared<RecordingTransport>();
        auto link = make(c.profile);
        for (int i = 1; i <= c.count; ++i)
            send(*link, unreliable(uint8_t(i)));
        std::vector<uint8_t> delivered;
        for (const auto& d : base->sent())
            delivered.push_back(d.bytes[0]);
        EXPECT_EQ(delivered, c.delivered) << c.name;
        EXPECT_EQ(link->statistics(), c.stats) << c.name;
    }
}

TEST_F(FaultInjectingTransportTest, ReliableLanePassesUntouched) {
    auto link = make({1, 1, 1}); // would drop every unreliable datagram
    for (uint8_t i = 1; i <= 3; ++i) {
        send(*link, reliable(i));
        send(*link, unreliable(100 + i));
    }
    EXPECT_EQ(base->sent(), (std::vector<Datagram>{reliable(1), reliable(2), reliable(3)}));
    EXPECT_EQ(link->statistics(), (FaultStatistics{6, 3, 3, 0, 0}));
}

TEST_F(FaultInjectingTransportTest, HeldBackDatagramIsFlushedByCloseAndDiscardedByAbort) {
    for (bool abort : {false, true}) {
        base = std::make_shared<RecordingTransport>();
        auto link = make({0, 0, 1}); // holds every unreliable datagram back
        send(*link, unreliable(1));
        EXPECT_TRUE(base->events().empty());
        EXPECT_TRUE(vt.probe(abort ? link->abort() : link->close())->succeeded());
        const std::vector<RecordingTransport::Event> expected =
            abort ? std::vector<RecordingTransport::Event>{{"abort", {}}}
                  : std::vector<RecordingTransport::Event>{{"send", unreliable(1)}, {"close", {}}};
        EXPECT_EQ(base->events(), expected) << abort;
        EXPECT_EQ(link->statistics(), (FaultStatistics{1, abort ? 0 : 1, 0, 0, 1})) << abort;
    }
}

TEST_F(FaultInjectingTransportTest, WrappedFailuresReachTheSenderButNotClose) {
    auto link = make({0, 0, 1});
    send(*link, unreliable(1));
    base->failSends(std::make_exception_ptr(TransportError::unreachable()));
    auto failed = vt.probe(link->sendDatagram(reliable(2)));
    ASSERT_TRUE(failed->finished && failed->error);
    EXPECT_THROW(std::rethrow_exception(failed->error), TransportError);
    EXPECT_TRUE(vt.probe(link->close())->succeeded()); // the failing flush is ignored
    EXPECT_EQ(base->events(), (std::vector<RecordingTransport::Event>{{"close", {}}}));
}

TEST_F(FaultInjectingTransportTest, InboundTrafficIsNotDisturbed) {
    auto link = make(FaultProfile::hostile());
    base->inbound.push(unreliable(1));
    auto p = vt.probe(link->receive());
    ASSERT_TRUE(p->succeeded());
    EXPECT_EQ(*p->value, unreliable(1));
}

} // namespace
} // namespace velto
