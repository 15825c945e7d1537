#include "VeltoCore/pointer/SubpixelAccumulator.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

struct TakeCase {
    double in;
    double out;
    double residual;
};

TEST(SubpixelAccumulatorTest, WholeStepsOutFractionsKept) {
    // One accumulator across the rows: each row continues from the previous residual.
    const TakeCase rows[] = {
        {0.6, 1, -0.4},   {0.5, 0, 0.1},   // 0.1 rounds to 0
        {-0.1, 0, 0},     {-0.5, -1, 0.5}, // ties away from zero
        {2.25, 3, -0.25},
    };
    SubpixelAccumulator acc(1.0);
    for (const auto& r : rows) {
        const Vec2 out = acc.take({r.in, -r.in});
        EXPECT_EQ(out.x, r.out) << r.in;
        EXPECT_EQ(out.y, -r.out) << r.in;
        EXPECT_NEAR(acc.residual().x, r.residual, 1e-12) << r.in;
        EXPECT_NEAR(acc.residual().y, -r.residual, 1e-12) << r.in;
    }
}

TEST(SubpixelAccumulatorTest, NonFiniteDeltaIsIgnored) {
    SubpixelAccumulator acc(1.0);
    acc.take({0.3, 0.2});
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(acc.take({bad, 1}), Vec2::zero());
        EXPECT_EQ(acc.take({1, bad}), Vec2::zero());
    }
    EXPECT_EQ(acc.residual(), (Vec2{0.3, 0.2}));
    acc.reset();
    EXPECT_EQ(acc.residual(), Vec2::zero());
}

TEST(SubpixelAccumulatorTest, OtherStepSizes) {
    SubpixelAccumulator acc(0.5);
    EXPECT_EQ(acc.take({0.3, 0.2}), (Vec2{0.5, 0}));
    EXPECT_NEAR(acc.residual().x, -0.2, 1e-12);
    EXPECT_EQ(acc.take({0.2, 0.05}), (Vec2{0, 0.5}));
}

} // namespace
} // namespace velto
