// The shared vocabulary of the Bluetooth LE link: UUIDs, the identity value and the outbound mailbox.

#include "VeltoBLE/BLEService.h"

#include "VeltoBLE/BLEIdentity.h"
#include "VeltoBLE/OutboundMailbox.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BLEServiceTest, UUIDsCompareByValueWhateverTheCase) {
    const auto lower = BLEUUID::parse("f1e2d3c4-0002-4a5b-8c6d-7e8f90a1b2c3");
    ASSERT_TRUE(lower);
    EXPECT_EQ(*lower, BLESpec::reliableUUID());
    EXPECT_EQ(lower->text(), BLESpec::reliableText);
    EXPECT_NE(BLESpec::reliableUUID(), BLESpec::unreliableUUID());
    for (const char* bad : {"", "F1E2D3C4-0002-4A5B-8C6D-7E8F90A1B2C", "F1E2D3C4+0002-4A5B-8C6D-7E8F90A1B2C3",
                            "G1E2D3C4-0002-4A5B-8C6D-7E8F90A1B2C3"})
        EXPECT_FALSE(BLEUUID::parse(bad)) << bad;
}

TEST(BLEIdentityTest, EncodesVersionThenBothHalvesLittleEndianThenTheName) {
    const BLEIdentity identity{{1, 2}, "Studio"};
    Bytes expected{1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'S', 't', 'u', 'd', 'i', 'o'};
    EXPECT_EQ(identity.encoded(), expected);
    EXPECT_EQ(BLEIdentity::decode(expected), identity);

    const BLEIdentity empty{{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull}, ""};
    const auto bytes = empty.encoded();
    EXPECT_EQ(bytes.size(), 17u);
    EXPECT_EQ(BLEIdentity::decode(bytes), empty);

    const BLEIdentity accented{{3, 4}, "Zoë’s Mac"};
    EXPECT_EQ(accented.encoded().size(), 17u + std::string("Zoë’s Mac").size());
    EXPECT_EQ(BLEIdentity::decode(accented.encoded()), accented);
}

TEST(BLEIdentityTest, DecodingRefusesShortOrForeignValuesAndRepairsTheName) {
    Bytes valid = BLEIdentity{{5, 6}, "Mac"}.encoded();
    Bytes sixteen(valid.begin(), valid.begin() + 16);
    Bytes version2 = valid;
    version2[0] = 2;
    EXPECT_FALSE(BLEIdentity::decode(sixteen));
    EXPECT_FALSE(BLEIdentity::decode(version2));
    EXPECT_FALSE(BLEIdentity::decode(Bytes{}));

    Bytes broken = BLEIdentity{{5, 6}, ""}.encoded();
    broken.insert(broken.end(), {'A', 0xFF, 'B'});
    const auto decoded = BLEIdentity::decode(broken);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, "A\xEF\xBF\xBD"
                             "B");
    EXPECT_EQ(decoded->deviceID, (IdempotencyKey{5, 6}));
}

TEST(BLEIdentityTest, AValueAboveTheAttributeLimitIsRefusedWhenBuilt) {
    const BLEIdentity fits{{1, 1}, std::string(512 - 17, 'x')};
    EXPECT_EQ(fits.encoded().size(), 512u);
    const BLEIdentity tooLong{{1, 1}, std::string(512 - 16, 'x')};
    try {
        (void)tooLong.encoded();
        FAIL() << "a 513-byte value was built";
    } catch (const BLEIdentity::TooLong& error) {
        EXPECT_EQ(error.length(), 513u);
        EXPECT_EQ(error.description(), "identityTooLong(513)");
    }
}

TEST(BLEIdentityTest, IdentitiesDifferingOnlyByNameAreNotEqual) {
    EXPECT_NE((BLEIdentity{{1, 2}, "A"}), (BLEIdentity{{1, 2}, "B"}));
    EXPECT_NE((BLEIdentity{{1, 2}, "A"}), (BLEIdentity{{1, 3}, "A"}));
}

TEST(OutboundMailboxTest, KeepsTheNewestAndCountsWhatItSheds) {
    OutboundMailbox mailbox(16);
    for (uint8_t i = 1; i <= 17; ++i)
        mailbox.push({i});
    EXPECT_EQ(mailbox.count(), 16u);
    EXPECT_EQ(mailbox.shedCount(), 1);
    EXPECT_EQ(mailbox.popFirst(), Bytes{2});
    EXPECT_EQ(mailbox.slots().back(), Bytes{17});

    // Taking one and putting it back restores the mailbox exactly.
    const OutboundMailbox before = mailbox;
    auto first = mailbox.popFirst();
    ASSERT_TRUE(first);
    mailbox.pushFront(*first);
    EXPECT_EQ(mailbox, before);

    OutboundMailbox empty(1);
    EXPECT_FALSE(empty.popFirst());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.shedCount(), 0);
}

} // namespace
} // namespace velto
