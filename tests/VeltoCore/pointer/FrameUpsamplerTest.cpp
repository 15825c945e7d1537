#include "VeltoCore/pointer/FrameUpsampler.h"

#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

constexpr double kStep = 1.0 / 120.0;

void expectNear(std::optional<Vec2> actual, std::optional<Vec2> expected, const char* what) {
    ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
    if (!actual) return;
    EXPECT_NEAR(actual->x, expected->x, 1e-9) << what;
    EXPECT_NEAR(actual->y, expected->y, 1e-9) << what;
}

struct OfferCase {
    const char* name;
    double gap; // seconds since the previous frame
    std::vector<Vec2> deltas;
    std::optional<Vec2> now;
    std::vector<FrameUpsampler::Pending> queued; // due times relative to the frame
};

TEST(FrameUpsamplerTest, OfferAfterAPreviousFrame) {
    const OfferCase cases[] = {
        {"slow single delta is halved", 0.020, {{4, 0}}, Vec2{2, 0}, {{kStep, {2, 0}}}},
        {"slow sparse frame spreads at 1/120 s",
         0.030,
         {{1, 0}, {2, 0}, {3, 0}},
         Vec2{1, 0},
         {{kStep, {2, 0}}, {2 * kStep, {3, 0}}}},
        {"short gap spacing", 0.012, {{1, 1}, {2, 2}}, Vec2{1, 1}, {{0.006, {2, 2}}}},
        {"four deltas",
         0.1,
         {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
         Vec2{1, 0},
         {{kStep, {1, 0}}, {2 * kStep, {1, 0}}, {3 * kStep, {1, 0}}}},
        {"fast frame at once", 0.010, {{1, 0}, {2, 0}}, Vec2{3, 0}, {}},
        {"dense frame at once", 0.030, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, Vec2{5, 0}, {}},
        {"slow empty frame", 0.030, {}, std::nullopt, {}},
        {"sum exactly zero", 0.005, {{1, -2}, {-1, 2}}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        FrameUpsampler u;
        EXPECT_EQ(u.offer(std::vector<Vec2>{{0.5, 0}}, 1.0), (Vec2{0.5, 0})) << c.name;
        const double t = 1.0 + c.gap;
        expectNear(u.offer(c.deltas, t), c.now, c.name);
        ASSERT_EQ(u.queue().size(), c.queued.size()) << c.name;
        for (std::size_t i = 0; i < c.queued.size(); ++i) {
            EXPECT_NEAR(u.queue()[i].dueSeconds, t + c.queued[i].dueSeconds, 1e-12) << c.name;
            EXPECT_EQ(u.queue()[i].delta, c.queued[i].delta) << c.name;
        }
        EXPECT_EQ(u.isHoldingMotion(), !c.queued.empty()) << c.name;
    }
}

TEST(FrameUpsamplerTest, FirstFrameGoesOutWhole) {
    FrameUpsampler u;
    EXPECT_EQ(u.offer(std::vector<Vec2>{{1, 2}, {3, 4}}, 5.0), (Vec2{4, 6}));
    EXPECT_EQ(u.lastFrameSeconds(), 5.0);
    EXPECT_FALSE(u.isHoldingMotion());
}

TEST(FrameUpsamplerTest, DueStepsReleaseInOrder) {
    FrameUpsampler u;
    u.offer(std::vector<Vec2>{{0, 0}}, 0.0);
    EXPECT_EQ(u.offer(std::vector<Vec2>{{4, 0}}, 0.020), (Vec2{2, 0}));
    EXPECT_FALSE(u.dueStep(0.025));
    EXPECT_EQ(u.dueStep(0.029), (Vec2{2, 0}));
    EXPECT_FALSE(u.isHoldingMotion());

    // Several entries due at once come out summed; the first one not yet due stops the release.
    u.offer(std::vector<Vec2>{{1, 0}, {2, 0}, {4, 0}}, 0.060);
    EXPECT_EQ(u.dueStep(0.060 + kStep), (Vec2{2, 0}));
    EXPECT_EQ(u.queue().size(), 1u);
    EXPECT_EQ(u.dueStep(1.0), (Vec2{4, 0}));
    EXPECT_FALSE(u.dueStep(2.0));
}

TEST(FrameUpsamplerTest, NextFrameReleasesWhatWasStillQueued) {
    FrameUpsampler u;
    u.offer(std::vector<Vec2>{{0, 0}}, 0.0);
    u.offer(std::vector<Vec2>{{4, 0}}, 0.020); // (2, 0) queued
    EXPECT_EQ(u.offer(std::vector<Vec2>{{1, 1}}, 0.024), (Vec2{3, 1}));
    EXPECT_FALSE(u.isHoldingMotion());
}

TEST(FrameUpsamplerTest, DrainAndReset) {
    FrameUpsampler u;
    u.offer(std::vector<Vec2>{{0, 0}}, 0.0);
    u.offer(std::vector<Vec2>{{1, 0}, {2, 0}, {3, 0}}, 0.030);
    EXPECT_EQ(u.drain(), (Vec2{5, 0}));
    EXPECT_FALSE(u.drain());

    u.offer(std::vector<Vec2>{{1, 0}, {2, 0}}, 0.060);
    u.reset();
    EXPECT_EQ(u, FrameUpsampler());
    // After a reset the next frame counts as the first.
    EXPECT_EQ(u.offer(std::vector<Vec2>{{4, 0}}, 1.0), (Vec2{4, 0}));
}

} // namespace
} // namespace velto
