#include "VeltoCore/base/DeviceIDText.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DeviceIDTextTest, WritesThirtyTwoLowercaseDigitsHighFirst) {
    EXPECT_EQ(DeviceIDText::encode({1, 255}), "0000000000000001"
                                              "00000000000000ff");
    EXPECT_EQ(DeviceIDText::encode(IdempotencyKey::zero()), std::string(32, '0'));
    EXPECT_EQ(DeviceIDText::encode({~0ull, ~0ull}), std::string(32, 'f'));
    EXPECT_EQ(DeviceIDText::encode({0xABCDEF0123456789, 0x0FEDCBA987654321}),
              "abcdef01234567890fedcba987654321");
}

TEST(DeviceIDTextTest, ReadsBackWhatItWrites) {
    for (const IdempotencyKey id : {IdempotencyKey{0, 0}, IdempotencyKey{1, 255}, IdempotencyKey{~0ull, 0},
                                    IdempotencyKey{0x8000000000000000, 0x0123456789abcdef}})
        EXPECT_EQ(DeviceIDText::decode(DeviceIDText::encode(id)), id);
    EXPECT_EQ(DeviceIDText::decode(std::string(32, 'F')), (IdempotencyKey{~0ull, ~0ull}));
}

TEST(DeviceIDTextTest, StrictReader) {
    struct Case {
        std::string text;
        std::optional<IdempotencyKey> expected;
    };
    const std::string zeros(16, '0');
    const Case cases[] = {
        {"", std::nullopt},
        {std::string(31, '0'), std::nullopt},
        {std::string(33, '0'), std::nullopt},
        {"000000000000000g" + zeros, std::nullopt},
        {zeros + "0000000 00000000", std::nullopt},
        {zeros + "0000000-00000000", std::nullopt},
        {"0x00000000000001" + zeros, std::nullopt},
        {"+000000000000001" + zeros, IdempotencyKey{1, 0}},
        {zeros + "+00000000000000a", IdempotencyKey{0, 10}},
        {"-000000000000000" + zeros, IdempotencyKey{0, 0}},
        {"-000000000000001" + zeros, std::nullopt},
        {zeros + "-00000000000000f", std::nullopt},
        {"+" + std::string(15, '+') + zeros, std::nullopt},
        {std::string(15, '0') + "\xC3\xA9" + std::string(15, '0'),
         std::nullopt},                                    // 32 characters, one not ASCII
        {std::string(30, '0') + "\xC3\xA9", std::nullopt}, // 32 bytes, 31 characters
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceIDText::decode(c.text), c.expected) << c.text;
}

} // namespace
} // namespace velto
