#include "VeltoCore/base/SecretBytes.h"

#include <gtest/gtest.h>
#include <ranges>
#include <span>
#include <string>
#include <vector>

namespace velto {
namespace {

using Plain = std::vector<uint8_t>;

// A secret reaches a plain container or a span only through a call that names it, and comes in only so.
static_assert(!std::is_convertible_v<const SecretBytes&, std::span<const uint8_t>>);
static_assert(!std::is_convertible_v<SecretBytes&, std::span<uint8_t>>);
static_assert(!std::is_constructible_v<std::span<uint8_t>, SecretBytes&>);
static_assert(!std::is_constructible_v<Plain, const SecretBytes&>);
static_assert(!std::is_constructible_v<std::string, const SecretBytes&>);
static_assert(!std::is_constructible_v<std::string_view, const SecretBytes&>);
static_assert(!std::ranges::range<SecretBytes>, "a range is taken in by spans and containers silently");
static_assert(!std::is_convertible_v<Plain, SecretBytes>);
static_assert(!std::is_convertible_v<const Plain&, SecretBytes>);
static_assert(!std::is_convertible_v<std::span<const uint8_t>, SecretBytes>);
static_assert(!std::is_constructible_v<SecretBytes, std::string>);
static_assert(!std::equality_comparable_with<SecretBytes, Plain>);
// A copy of a secret is a secret.
static_assert(std::is_copy_constructible_v<SecretBytes> && std::is_copy_assignable_v<SecretBytes>);

TEST(SecretBytesTest, ComparesByContentAndLength) {
    const SecretBytes key{1, 2, 3};
    EXPECT_EQ(key, SecretBytes(std::span<const uint8_t>(Plain{1, 2, 3})));
    EXPECT_NE(key, (SecretBytes{1, 2, 4}));
    EXPECT_NE(key, (SecretBytes{1, 2}));
    EXPECT_EQ(SecretBytes(), SecretBytes(0, 7));
    EXPECT_EQ(SecretBytes::ofText("obs").text(), "obs");
}

} // namespace
} // namespace velto
