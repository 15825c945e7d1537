#include "VeltoCore/pointer/PointerProcessor.h"

#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

using D = PointerDecision;
constexpr uint64_t kMs = 1'000'000;

PointerFrame frame(uint32_t generation, std::vector<PointerSample> samples) {
    PointerFrame f;
    f.generation = generation;
    f.samples = std::move(samples);
    return f;
}

GestureBoundary boundary(GestureEdge edge, uint32_t generation) {
    return {edge, GestureMode::pointer, generation};
}

PointerProcessor sessionProcessor() {
    return PointerProcessor(AccelerationCurve::appleTrackpad(), OneEuroFilter(1.0, 0.03, 1.0), 30 * kMs);
}

TEST(PointerProcessorTest, FirstSampleMovesFromTheOrigin) {
    PointerProcessor p = sessionProcessor();
    const auto decisions = p.process(frame(5, {{10 * kMs, 3, 4}}));
    // The filter passes the first value; the window measures it against the origin over 10 ms.
    const double gain = AccelerationCurve::appleTrackpad().gain(5 / 0.010);
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0], D::gestureBegan());
    EXPECT_EQ(decisions[1].kind, D::Kind::move);
    EXPECT_NEAR(decisions[1].delta.x, 3 * gain, 1e-12);
    EXPECT_NEAR(decisions[1].delta.y, 4 * gain, 1e-12);
    EXPECT_EQ(p.activeGeneration(), 5u);
}

TEST(PointerProcessorTest, FollowingSamplesAreFilteredThenAccelerated) {
    PointerProcessor p(AccelerationCurve::linear(2), OneEuroFilter(1.0, 0.03, 1.0), 30 * kMs);
    p.emitsPerSampleMoves = true;
    p.process(frame(1, {{8 * kMs, 1, 0}}));
    const auto decisions = p.process(frame(1, {{16 * kMs, 3, 0}}));
    OneEuroFilter f(1.0, 0.03, 1.0);
    f.filter(1, 0.008);
    const double fx = f.filter(3, 0.008);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_NEAR(decisions[0].delta.x, (fx - 1) * 2, 1e-12);
    EXPECT_EQ(decisions[0].delta.y, 0.0);
}

TEST(PointerProcessorTest, PerSampleAndSummedMoves) {
    const std::vector<PointerSample> samples{{8 * kMs, 1, 0}, {16 * kMs, 2, 1}, {24 * kMs, 4, 1}};
    PointerProcessor perSample(AccelerationCurve::none(), OneEuroFilter(1.0, 0.03, 1.0), 30 * kMs);
    perSample.emitsPerSampleMoves = true;
    PointerProcessor summed(AccelerationCurve::none(), OneEuroFilter(1.0, 0.03, 1.0), 30 * kMs);
    const auto each = perSample.process(frame(1, samples));
    const auto once = summed.process(frame(1, samples));
    ASSERT_EQ(each.size(), 4u);
    ASSERT_EQ(once.size(), 2u);
    Vec2 total;
    for (std::size_t i = 1; i < each.size(); ++i)
        total += each[i].delta;
    EXPECT_NEAR(once[1].delta.x, total.x, 1e-12);
    EXPECT_NEAR(once[1].delta.y, total.y, 1e-12);
}

struct Step {
    const char* what;
    std::optional<PointerFrame> frame;
    std::optional<GestureBoundary> edge;
    std::vector<D::Kind> kinds;
    PointerProcessor::DiscardCounts discards;
    std::optional<uint32_t> active;
};

TEST(PointerProcessorTest, GenerationsAndDiscards) {
    using K = D::Kind;
    using B = GestureEdge;
    const std::vector<Step> steps{
        {"no samples, no gesture", frame(5, {}), {}, {}, {0, 0, 0}, {}},
        {"implicit start", frame(5, {{10 * kMs, 1, 0}}), {}, {K::gestureBegan, K::move}, {0, 0, 0}, 5},
        {"late samples", frame(5, {{10 * kMs, 2, 0}, {8 * kMs, 3, 0}}), {}, {}, {0, 2, 1}, 5},
        {"another generation never replaces", frame(6, {{1 * kMs, 1, 0}}), {}, {}, {1, 2, 1}, 5},
        {"end of another generation", {}, boundary(B::ended, 4), {}, {1, 2, 1}, 5},
        {"end", {}, boundary(B::ended, 5), {K::gestureEnded}, {1, 2, 1}, {}},
        {"retired generation", frame(5, {{20 * kMs, 1, 0}}), {}, {}, {2, 2, 1}, {}},
        {"retired generation without samples", frame(5, {}), {}, {}, {2, 2, 1}, {}},
        {"lower generation", frame(3, {{20 * kMs, 1, 0}}), {}, {}, {3, 2, 1}, {}},
        {"higher generation starts",
         frame(6, {{5 * kMs, 1, 0}}),
         {},
         {K::gestureBegan, K::move},
         {3, 2, 1},
         6},
        {"began replaces silently", {}, boundary(B::began, 7), {K::gestureBegan}, {3, 2, 1}, 7},
        {"began again is nothing", {}, boundary(B::began, 7), {}, {3, 2, 1}, 7},
        {"no motion", frame(7, {{5 * kMs, 0, 0}}), {}, {}, {3, 2, 2}, 7},
        {"cancel", {}, boundary(B::cancelled, 7), {K::gestureCancelled}, {3, 2, 2}, {}},
        {"cancel again is nothing", {}, boundary(B::cancelled, 7), {}, {3, 2, 2}, {}},
        // A boundary may begin a generation at or below the retired one; its frames then count.
        {"began below the retired", {}, boundary(B::began, 2), {K::gestureBegan}, {3, 2, 2}, 2},
        {"frames of it move", frame(2, {{5 * kMs, 1, 1}}), {}, {K::move}, {3, 2, 2}, 2},
    };
    PointerProcessor p = sessionProcessor();
    for (const auto& s : steps) {
        const auto decisions = s.frame ? p.process(*s.frame) : p.process(*s.edge);
        std::vector<K> kinds;
        for (const auto& d : decisions)
            kinds.push_back(d.kind);
        EXPECT_EQ(kinds, s.kinds) << s.what;
        EXPECT_EQ(p.discards(), s.discards) << s.what;
        EXPECT_EQ(p.activeGeneration(), s.active) << s.what;
    }
    EXPECT_EQ(p.retiredGeneration(), 7u);
}

TEST(PointerProcessorTest, AllLateFrameCountsOnceWithoutMotionInEitherMode) {
    for (bool perSample : {false, true}) {
        PointerProcessor p = sessionProcessor();
        p.emitsPerSampleMoves = perSample;
        p.process(frame(1, {{10 * kMs, 1, 0}}));
        EXPECT_TRUE(p.process(frame(1, {{10 * kMs, 5, 0}, {8 * kMs, 6, 0}, {1 * kMs, 7, 0}})).empty());
        EXPECT_EQ(p.discards(), (PointerProcessor::DiscardCounts{0, 3, 1})) << perSample;
    }
}

TEST(PointerProcessorTest, NewGestureStartsFresh) {
    PointerProcessor p(AccelerationCurve::none(), OneEuroFilter(1.0, 0.03, 1.0), 30 * kMs);
    p.process(frame(1, {{10 * kMs, 50, 0}}));
    p.process(boundary(GestureEdge::ended, 1));
    // Positions are relative to the new gesture's origin and its filters start empty.
    const auto decisions = p.process(frame(2, {{10 * kMs, 3, 0}}));
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[1], D::move({3, 0}));
}

TEST(PointerProcessorTest, AppendsToTheCallersList) {
    PointerProcessor p = sessionProcessor();
    std::vector<D> into{D::gestureEnded()};
    p.process(frame(1, {{10 * kMs, 1, 0}}), into);
    ASSERT_EQ(into.size(), 3u);
    EXPECT_EQ(into[0], D::gestureEnded());
    EXPECT_EQ(into[1], D::gestureBegan());
}

TEST(PointerProcessorTest, EqualDecisionsHashAlike) {
    const std::hash<PointerDecision> h;
    EXPECT_EQ(D::move({0.0, 1}), D::move({-0.0, 1}));
    EXPECT_EQ(h(D::move({0.0, 1})), h(D::move({-0.0, 1})));
    EXPECT_NE(D::move({}), D::gestureBegan());
}

} // namespace
} // namespace velto
