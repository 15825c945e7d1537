#include "VeltoCore/pointer/OneEuroFilter.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(OneEuroFilterTest, FirstValuePassesAndZeroStepHolds) {
    OneEuroFilter f(1.0, 0.03, 1.0);
    EXPECT_EQ(f.filter(3.0, 0.5), 3.0);
    EXPECT_EQ(f.filter(9.0, 0), 3.0);
    EXPECT_EQ(f.filter(9.0, -0.01), 3.0);
    EXPECT_EQ(f.filteredDerivative, 0.0);
}

TEST(OneEuroFilterTest, AdaptsCutoffToSpeed) {
    // 0, then a step to 1 held for two 10 ms samples; values worked out by hand from the filter's formula.
    OneEuroFilter f(1.0, 0.03, 1.0);
    f.filter(0, 0);
    EXPECT_NEAR(f.filter(1, 0.01), 0.06887982011778487, 1e-12);
    EXPECT_NEAR(f.filteredDerivative, 5.911739744174894, 1e-12);
    EXPECT_NEAR(f.filter(1, 0.01), 0.14078912591182696, 1e-12);
    EXPECT_NEAR(f.filteredDerivative, 11.066793250159291, 1e-12);
}

TEST(OneEuroFilterTest, DefaultsAreTheScrollConfigurationAndResetForgets) {
    EXPECT_EQ(OneEuroFilter(), OneEuroFilter::scroll());
    EXPECT_EQ(OneEuroFilter::scroll().beta, 0.2);
    OneEuroFilter f;
    f.filter(5, 0);
    f.filter(6, 0.01);
    f.reset();
    EXPECT_EQ(f, OneEuroFilter());
    EXPECT_EQ(f.filter(-2, 0.01), -2.0);
}

} // namespace
} // namespace velto
