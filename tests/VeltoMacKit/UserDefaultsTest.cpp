/*
 * Stores one JSON value at a time under a key and checks which typed reads return it and which
 * come back empty.
 */
#include "VeltoMacKit/UserDefaults.h"

#include "tests/support/InMemoryUserDefaults.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(UserDefaultsTest, TypedReadsTakeOnlyTheirOwnKindOfValue) {
    using V = UserDefaults::Value;
    struct Row {
        V stored;
        std::optional<std::string> string;
        std::optional<bool> boolean;
        std::optional<double> number;
        std::optional<int64_t> integer;
    };
    // Integers also read as booleans, with 0 false and -3 true, but a fraction such as 2.5 reads
    // as a number alone. The value 2^63 is one above the largest int64_t, so the integer read is
    // empty while the double holds it exactly.
    const Row rows[] = {
        {V("text"), "text", std::nullopt, std::nullopt, std::nullopt},
        {V(true), std::nullopt, true, std::nullopt, std::nullopt},
        {V(0), std::nullopt, false, 0.0, 0},
        {V(-3), std::nullopt, true, -3.0, -3},
        {V(2.5), std::nullopt, std::nullopt, 2.5, std::nullopt},
        {V(uint64_t(1) << 63), std::nullopt, true, 9223372036854775808.0, std::nullopt},
        {V::object(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {V(nullptr), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored.dump());
        test::InMemoryUserDefaults defaults;
        defaults.set("k", row.stored);
        EXPECT_EQ(defaults.string("k"), row.string);
        EXPECT_EQ(defaults.boolean("k"), row.boolean);
        EXPECT_EQ(defaults.number("k"), row.number);
        EXPECT_EQ(defaults.integer("k"), row.integer);
    }
    // A key that was never set gives an empty result, which differs from a stored false.
    test::InMemoryUserDefaults empty;
    EXPECT_FALSE(empty.string("absent"));
    EXPECT_FALSE(empty.boolean("absent"));
}

} // namespace
} // namespace velto
