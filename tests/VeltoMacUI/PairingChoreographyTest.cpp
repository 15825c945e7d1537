#include "VeltoMacUI/PairingChoreography.h"

#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace PairingChoreography;

TEST(PairingChoreographyTest, JitterIsTheFirstSplitMix64OutputOfTheSum) {
    // The published first output for seed 0 is 0xE220A8397B1DCDAF.
    EXPECT_EQ(jitter(0, 0), double(0xE220A8397B1DCDAFull >> 11) / 0x1.0p53);
    EXPECT_EQ(jitter(41, 2), jitter(42, 1));
    EXPECT_EQ(jitter(-1, 1), jitter(0, 0)); // wraps on the bit patterns
    EXPECT_EQ(jitter(INT64_MAX, 1), jitter(INT64_MIN, 0));
    for (int64_t i = 0; i < 2000; ++i) {
        const double v = jitter(i, 7);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 1);
    }
}

TEST(PairingChoreographyTest, SpherePointsSpiralDownTheUnitSphere) {
    constexpr int n = 700;
    double previousY = 2;
    for (int i = 0; i < n; ++i) {
        const Vec3 p = spherePoint(i, n);
        EXPECT_NEAR(p.x * p.x + p.y * p.y + p.z * p.z, 1, 1e-12) << i;
        EXPECT_LT(p.y, previousY) << i;
        previousY = p.y;
    }
    EXPECT_DOUBLE_EQ(spherePoint(0, n).y, 1 - 1.0 / n);
    EXPECT_DOUBLE_EQ(spherePoint(n - 1, n).y, -1 + 1.0 / n);
    // The angle steps by 2π ÷ φ.
    const Vec3 p = spherePoint(1, n);
    const double r = std::sqrt(1 - p.y * p.y);
    EXPECT_NEAR(p.x, r * std::cos(2 * M_PI / 1.618033988749895), 1e-12);
    // A single point, and a count below one, sit on the equator.
    for (int64_t count : {1, 0, -5})
        EXPECT_EQ(spherePoint(0, count), (Vec3{1, 0, 0})) << count;
}

TEST(PairingChoreographyTest, TimelineValuesAtTheirBoundaries) {
    struct Case {
        double t;
        Stage stage;
        double backdrop, qr, particles;
    };
    const Case cases[] = {
        {-1, Stage::sphere, 1, 0, 1},
        {0, Stage::sphere, 1, 0, 1},
        {1.5999, Stage::sphere, 1, 0, 1},
        {1.6, Stage::converge, 1, 0, 1},
        {2.5999, Stage::converge, 1, 0, 1},
        {2.6, Stage::reveal, 1, 0, 1},
        {2.75, Stage::reveal, 1, 0, 1},
        {2.8, Stage::reveal, 1 - 0.05 / 0.35, 0, 1},
        {2.925, Stage::reveal, 0.5, 0.125 / 0.35, 1},
        {2.975, Stage::reveal, 0.5 - 0.05 / 0.35, 0.5, 1},
        {3.05, Stage::reveal, 1 - 0.3 / 0.35, 0.25 / 0.35, 1},
        {3.1, Stage::reveal, 0, 0.3 / 0.35, 1 - 0.05 / 0.45},
        {3.15, Stage::reveal, 0, 1, 1 - 0.1 / 0.45},
        {3.275, Stage::reveal, 0, 1, 0.5},
        {3.4999, Stage::reveal, 0, 1, 0.0001 / 0.45},
        {3.5, Stage::settled, 0, 1, 0},
        {100, Stage::settled, 0, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stage(c.t), c.stage) << c.t;
        EXPECT_NEAR(backdropFade(c.t), c.backdrop, 1e-9) << c.t;
        EXPECT_NEAR(qrOpacity(c.t), c.qr, 1e-9) << c.t;
        EXPECT_NEAR(particleFade(c.t), c.particles, 1e-9) << c.t;
    }
    EXPECT_EQ(smoothstep(-0.5), 0);
    EXPECT_EQ(smoothstep(0.5), 0.5);
    EXPECT_EQ(smoothstep(1.5), 1);
    EXPECT_DOUBLE_EQ(pulse(0), 0.5);
    EXPECT_DOUBLE_EQ(pulse(M_PI / 2.6), 1);
}

TEST(PairingChoreographyTest, EveryParticleLeavesAfterItsDelayAndLandsAt2_6) {
    for (int64_t i = 0; i < 700; ++i) {
        const double delay = 0.4 * jitter(i, 0);
        EXPECT_EQ(convergeProgress(i, 1.6), 0) << i;
        EXPECT_EQ(convergeProgress(i, 1.6 + delay), 0) << i;
        EXPECT_NEAR(convergeProgress(i, 1.6 + delay + (1 - delay) / 2), 0.5, 1e-12) << i;
        EXPECT_NEAR(convergeProgress(i, 2.6), 1, 1e-12) << i;
        EXPECT_EQ(convergeProgress(i, 3), 1) << i;
    }
}

} // namespace
} // namespace velto
