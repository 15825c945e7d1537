/*
 * Evaluates MagicPairingStage at chosen times and checks the frames it computes, without drawing
 * them. A frame follows from the artwork, the elapsed time and the canvas size, so at() can ask
 * for moments in any order. The first tests walk the timeline: a sphere until 1.6, particles
 * landed on the code's modules at 2.6, a white plate by 3.1, and only code and ring from 3.5. The
 * later ones vary the artwork, the canvas and the frame being filled.
 */
#include "VeltoMacUI/MagicPairingStage.h"

#include "tests/VeltoMacUI/PairingCodes.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace PairingChoreography;

// The middle of the 220 by 220 canvas that frame() uses when given no size.
const Vec2 kCentre{110, 110};

class MagicPairingStageTest : public ::testing::Test {
protected:
    // Built once and shared by the suite, so tests must only read it; one that needs other artwork
    // changes a copy.
    static void SetUpTestSuite() { art_ = new PairingArtwork(*PairingArtwork::make(testing::kPairingCode)); }
    static void TearDownTestSuite() { delete art_; }
    static MagicPairingFrame at(double t) { return MagicPairingStage{*art_, t}.frame(); }
    static const PairingArtwork& art() { return *art_; }

private:
    static inline PairingArtwork* art_ = nullptr;
};

TEST_F(MagicPairingStageTest, StartIsASpinningSphereOnTheDarkPlate) {
    const auto f = at(0);
    EXPECT_EQ(f.backdrop, 1);
    EXPECT_EQ(f.qrOpacity, 0);
    EXPECT_EQ(f.ringOpacity, 0);
    EXPECT_EQ(f.stars.size(), 40u);
    ASSERT_TRUE(f.glow);
    EXPECT_EQ(*f.glow, (MagicPairingFrame::Glow{kCentre, 105, blueA.withOpacity(0.22)}));
    ASSERT_EQ(f.particles.size(), 700u);

    // Particle 0 sits at the top of the sphere: unspun at t = 0, tilted by 0.4 rad, radius 72.
    const Vec3 h = art().particles[0].home;
    // A turn of 0.4 rad about the x axis: y and z mix while x stays as it is.
    const double y2 = h.y * std::cos(0.4) - h.z * std::sin(0.4);
    const double z2 = h.y * std::sin(0.4) + h.z * std::cos(0.4);
    // z2 runs from -1 at the back to 1 at the front. p is the perspective scale, 1 / 0.72 = 1.39
    // in front and 1 / 1.28 = 0.78 behind; d maps the same range to 0 to 1 and drives size,
    // brightness and opacity.
    const double p = 1 / (1 - 0.28 * z2), d = (z2 + 1) / 2;
    const auto& dot = f.particles[0];
    EXPECT_NEAR(dot.centre.x, 110 + 72 * h.x * p, 1e-9);
    EXPECT_NEAR(dot.centre.y, 110 + 72 * y2 * p, 1e-9);
    EXPECT_NEAR(dot.radius, (1.5 + 1.3 * art().particles[0].sizeJitter) * (0.65 + 0.55 * d), 1e-9);
    const auto& home = art().particles[0];
    const double b = 0.45 + 0.55 * d;
    EXPECT_NEAR(dot.colour.red, home.red * b, 1e-12);
    EXPECT_NEAR(dot.colour.blue, home.blue * b, 1e-12);
    EXPECT_NEAR(dot.colour.opacity, 0.55 + 0.45 * d, 1e-12);

    // All of them on a sphere of about 72 points; nearer ones are larger, brighter and more opaque.
    for (const auto& q : f.particles)
        EXPECT_LT(q.centre.distance(kCentre), 72 * 1.05) << q.centre.x << "," << q.centre.y;
    // Opacity is 0.55 + 0.45 * d. The tolerance is needed because none of the 700 points has to
    // lie exactly at the front or back.
    const auto [faint, bright] =
        std::minmax_element(f.particles.begin(), f.particles.end(),
                            [](const auto& a, const auto& b) { return a.colour.opacity < b.colour.opacity; });
    EXPECT_NEAR(faint->colour.opacity, 0.55, 0.01);
    EXPECT_NEAR(bright->colour.opacity, 1.0, 0.01);
}

TEST_F(MagicPairingStageTest, ContractionLeavesAt1_6AndLandsOnTheModulesAt2_6) {
    const auto before = at(1.6);
    for (std::size_t i = 0; i < before.particles.size(); ++i) {
        EXPECT_EQ(convergeProgress(int64_t(i), 1.6), 0);
        // Perspective widens the sphere's outline by at most 1 / sqrt(1 - 0.28 * 0.28) = 1.042, so
        // 72 becomes 75, just inside the limit of 75.6.
        EXPECT_LT(before.particles[i].centre.distance(kCentre), 72 * 1.05) << i;
    }
    // In flight: some have left, some are still waiting for their delay, none has landed.
    const auto mid = at(1.8);
    // Counts particles that have left but are not yet on their target; one still waiting has
    // progress 0.
    int flying = 0;
    for (std::size_t i = 0; i < mid.particles.size(); ++i)
        flying += mid.particles[i].centre.distance(art().particles[i].target) > 1e-6 &&
                  convergeProgress(int64_t(i), 1.8) > 0;
    EXPECT_GT(flying, 0);
    // A count of 700 would mean that the particles no longer leave at staggered times.
    EXPECT_LT(flying, 700);

    const auto landed = at(2.6);
    ASSERT_EQ(landed.particles.size(), 700u);
    for (std::size_t i = 0; i < landed.particles.size(); ++i) {
        EXPECT_NEAR(landed.particles[i].centre.x, art().particles[i].target.x, 1e-9) << i;
        EXPECT_NEAR(landed.particles[i].centre.y, art().particles[i].target.y, 1e-9) << i;
        // The size jitter is gone on landing: each dot has the one radius that fits a module.
        EXPECT_NEAR(landed.particles[i].radius, art().moduleDotRadius, 1e-9) << i;
    }
}

TEST_F(MagicPairingStageTest, PlateTurnsWhiteAndParticlesDarkenToNavy) {
    const auto half = at(2.925);
    EXPECT_NEAR(half.backdrop, 0.5, 1e-12);
    EXPECT_EQ(half.stars.size(), 40u);
    ASSERT_TRUE(half.glow);
    // Half of the 0.22 at the start, because the glow fades with the backdrop.
    EXPECT_NEAR(half.glow->colour.opacity, 0.11, 1e-12);

    const auto white = at(3.1); // backdrop gone: no stars, no glow, navy particles
    EXPECT_NEAR(white.backdrop, 0, 1e-12);
    EXPECT_TRUE(white.stars.empty());
    EXPECT_FALSE(white.glow);
    ASSERT_EQ(white.particles.size(), 700u);
    // Palette and depth no longer count. Opacity is the fade alone, 1 - 0.05 / 0.45 = 0.89 at this
    // time.
    for (const auto& dot : white.particles) {
        EXPECT_NEAR(dot.colour.red, 0.05, 1e-12);
        EXPECT_NEAR(dot.colour.green, 0.05, 1e-12);
        EXPECT_NEAR(dot.colour.blue, 0.08, 1e-12);
        EXPECT_NEAR(dot.colour.opacity, white.particleFade, 1e-12);
    }
}

TEST_F(MagicPairingStageTest, CodeAndRingFadeInWhileParticlesFadeOut) {
    struct Case {
        double t, qr, fade;
        bool particles;
    };
    // The code fades in from 2.8 over 0.35, the particles fade out from 3.05 over 0.45. At 3.49 a
    // fade of 0.022 still gives particles; at 3.497 it is 0.0067, not yet zero, and they are
    // already left out.
    const Case cases[] = {{2.8, 0, 1, true},
                          {2.975, 0.5, 1, true},
                          {3.05, 0.25 / 0.35, 1, true},
                          {3.15, 1, 1 - 0.1 / 0.45, true},
                          {3.49, 1, 0.01 / 0.45, true},
                          {3.497, 1, 0.003 / 0.45, false},
                          {3.5, 1, 0, false},
                          {7, 1, 0, false}};
    for (const auto& c : cases) {
        const auto f = at(c.t);
        EXPECT_NEAR(f.qrOpacity, c.qr, 1e-9) << c.t;
        EXPECT_NEAR(f.particleFade, c.fade, 1e-9) << c.t;
        EXPECT_NEAR(f.ringOpacity, c.qr * (0.3 + 0.22 * pulse(c.t)), 1e-12) << c.t;
        EXPECT_NEAR(f.ringAngle, 24 * c.t, 1e-12) << c.t;
        EXPECT_EQ(!f.particles.empty(), c.particles) << c.t;
    }
}

TEST_F(MagicPairingStageTest, SettledCardIsTheCodeAndTheRingOnly) {
    const auto f = at(3.5);
    EXPECT_EQ(f.backdrop, 0);
    EXPECT_EQ(f.qrOpacity, 1);
    EXPECT_TRUE(f.stars.empty());
    EXPECT_FALSE(f.glow);
    EXPECT_TRUE(f.particles.empty());
    EXPECT_DOUBLE_EQ(f.ringAngle, 84);
    EXPECT_NEAR(f.ringOpacity, 0.30, 0.005);
    // The ring keeps turning and pulsing between 0.3 and 0.52.
    double low = 1, high = 0;
    // Spans 2 * pi / 1.3 = 4.83 in steps of 0.01, long enough for pulse() to come close to both 0
    // and 1, which give 0.3 and 0.3 + 0.22.
    for (double t = 3.5; t < 3.5 + 2 * M_PI / 1.3; t += 0.01) {
        low = std::min(low, at(t).ringOpacity);
        high = std::max(high, at(t).ringOpacity);
    }
    EXPECT_NEAR(low, 0.30, 1e-4);
    EXPECT_NEAR(high, 0.52, 1e-4);
}

TEST_F(MagicPairingStageTest, ArtworkWithoutParticlesKeepsTheSameTiming) {
    PairingArtwork empty = art();
    empty.particles.clear();
    for (double t : {0.0, 2.6, 2.925, 3.2, 3.5}) {
        auto withParticles = at(t);
        const auto without = MagicPairingStage{empty, t}.frame();
        EXPECT_TRUE(without.particles.empty()) << t;
        // Emptied so that the whole-frame comparison covers everything except the particles.
        withParticles.particles.clear();
        EXPECT_EQ(without, withParticles) << t;
    }
}

TEST_F(MagicPairingStageTest, StarsArePlacedByTheCanvasSize) {
    // Wider and lower than the default square, so a fixed size or swapped sides would show.
    const Size2 size{300, 90};
    const auto f = MagicPairingStage{art(), 0.5}.frame(size);
    ASSERT_EQ(f.stars.size(), 40u);
    bool nearRight = false;
    for (const auto& star : f.stars) {
        // The range holds for the corner of the star's box, not for its centre, so the radius is
        // taken off first.
        const Vec2 topLeft = star.centre - Vec2{star.radius, star.radius};
        EXPECT_GE(topLeft.x, 0);
        EXPECT_LT(topLeft.x, size.width);
        EXPECT_GE(topLeft.y, 0);
        EXPECT_LT(topLeft.y, size.height);
        EXPECT_GE(star.radius, 0.3);
        EXPECT_LT(star.radius, 0.8);
        EXPECT_LE(star.colour.opacity, 0.35);
        nearRight |= topLeft.x > 220;
    }
    EXPECT_TRUE(nearRight); // spread over the whole width, not the 220-point square
    EXPECT_EQ(f.glow->centre, (Vec2{150, 45}));
}

TEST_F(MagicPairingStageTest, AReusedFrameHoldsNothingOfTheLastOne) {
    MagicPairingFrame reused;
    // Goes from a full frame to the settled one and back: at 3.5 stars, glow and particles must be
    // cleared, at 1.0 filled in again.
    for (double t : {0.0, 3.5, 1.0, 3.2}) {
        MagicPairingStage{art(), t}.fill(reused, {220, 220});
        EXPECT_EQ(reused, at(t)) << t;
    }
}

} // namespace
} // namespace velto
