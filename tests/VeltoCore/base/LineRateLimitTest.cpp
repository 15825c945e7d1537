#include "VeltoCore/base/LineRateLimit.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(LineRateLimitTest, OneLineAnIntervalAndTheNextSaysHowManyWereHeldBack) {
    LineRateLimit limit(std::chrono::seconds(10));
    struct Step {
        int64_t at;
        const char* text;
        std::optional<std::string> written;
    };
    const Step steps[] = {
        {0, "a", "a"},
        {1 * kSecond, "b", std::nullopt},
        {10 * kSecond - 1, "c", std::nullopt},
        {10 * kSecond, "d", "d (2 more like it not logged)"},
        {11 * kSecond, "e", std::nullopt},
        {60 * kSecond, "f", "f (1 more like it not logged)"},
        {70 * kSecond, "g", "g"},
    };
    for (const auto& step : steps)
        EXPECT_EQ(limit.pass(step.at, step.text), step.written) << step.text;

    int built = 0;
    const auto build = [&] {
        ++built;
        return std::string("built");
    };
    EXPECT_EQ(limit.passBuilt(71 * kSecond, build), std::nullopt);
    EXPECT_EQ(built, 0) << "a line held back is not built";
    EXPECT_EQ(limit.passBuilt(80 * kSecond, build), "built (1 more like it not logged)");
}

// The count is said when the interval closes, on a line of its own that quotes the line which opened it (that
// line may no longer hold by then); the next line has nothing to add.
TEST(LineRateLimitTest, TheCountIsSaidWhenTheIntervalCloses) {
    LineRateLimit limit(std::chrono::seconds(10));
    EXPECT_EQ(limit.pass(0, "a"), "a");
    EXPECT_EQ(limit.closesAt(), std::nullopt) << "nothing held back yet";
    EXPECT_EQ(limit.heldBack(), std::nullopt);
    EXPECT_EQ(limit.pass(1 * kSecond, "b"), std::nullopt);
    EXPECT_EQ(limit.pass(2 * kSecond, "c"), std::nullopt);
    EXPECT_EQ(limit.closesAt(), 10 * kSecond);
    EXPECT_EQ(limit.heldBack(), "2 more like \u201ca\u201d not logged");
    EXPECT_EQ(limit.closesAt(), std::nullopt);
    EXPECT_EQ(limit.pass(10 * kSecond, "d"), "d");
}

} // namespace
} // namespace velto
