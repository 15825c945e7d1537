#include "VeltoCore/pairing/PairingPolicy.h"

#include "VeltoCore/base/ConstantTime.h"
#include "VeltoCore/pairing/PairingSecret.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

namespace velto {
namespace {

std::vector<uint8_t> counting(std::size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

PairingSecret secretFrom(uint8_t start) {
    return *PairingSecret::fromBytes(counting(32, start));
}

std::string withoutHyphens(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    return s;
}

TEST(PairingSecretTest, OnlyExactly32BytesMakeASecret) {
    EXPECT_FALSE(PairingSecret::fromBytes(counting(31)));
    EXPECT_FALSE(PairingSecret::fromBytes(counting(33)));
    EXPECT_FALSE(PairingSecret::fromBytes({}));
    ASSERT_TRUE(PairingSecret::fromBytes(counting(32)));
    EXPECT_TRUE(std::ranges::equal(PairingSecret::fromBytes(counting(32))->bytes(), counting(32)));
}

TEST(PairingSecretTest, DisplayStringIsThirteenGroupsOfFour) {
    const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (uint8_t fill : {0x00, 0x01, 0x7F, 0xFF}) {
        const auto secret = *PairingSecret::fromBytes(std::vector<uint8_t>(32, fill));
        const std::string text = secret.displayString();
        ASSERT_EQ(text.size(), 64u) << text;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 5 == 4)
                EXPECT_EQ(text[i], '-') << text;
            else
                EXPECT_NE(alphabet.find(text[i]), std::string::npos) << text;
        }
        const char last = withoutHyphens(text)[51];
        EXPECT_TRUE(last == '0' || last == 'G') << text;
    }
}

TEST(PairingSecretTest, DisplayStringIsMostSignificantBitFirst) {
    std::vector<uint8_t> bytes(32, 0);
    bytes[0] = 0xF8;  // 11111 000
    bytes[31] = 0x01; // the last bit lands alone in symbol 52
    const std::string text = PairingSecret::fromBytes(bytes)->displayString();
    EXPECT_EQ(text.substr(0, 4), "Z000");
    EXPECT_EQ(text.substr(60), "000G");
    EXPECT_EQ(PairingSecret::fromBytes(std::vector<uint8_t>(32, 0xFF))->displayString().substr(0, 5),
              "ZZZZ-");
}

TEST(PairingSecretTest, ParseReadsBackTheCodeInEveryAcceptedSpelling) {
    for (uint8_t start : {0, 7, 200}) {
        const auto secret = secretFrom(start);
        const std::string code = secret.displayString();
        std::string lower = code;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return char(std::tolower(c)); });
        std::string spaced = code;
        std::replace(spaced.begin(), spaced.end(), '-', ' ');
        std::string aliased = code;
        std::replace(aliased.begin(), aliased.end(), '1', 'I');
        std::replace(aliased.begin(), aliased.end(), '0', 'O');
        std::string lowerAliased = code;
        std::replace(lowerAliased.begin(), lowerAliased.end(), '1', 'l');
        for (const std::string& spelling : {code, lower, withoutHyphens(code), spaced, aliased, lowerAliased,
                                            "  -" + code + "- -", std::string("--") + withoutHyphens(code)}) {
            const auto parsed = PairingSecret::parse(spelling);
            ASSERT_TRUE(parsed) << spelling;
            EXPECT_EQ(*parsed, secret) << spelling;
        }
    }
}

TEST(PairingSecretTest, ParseRejectsForeignCharactersAndWrongLengths) {
    const std::string code = withoutHyphens(secretFrom(3).displayString());
    ASSERT_TRUE(PairingSecret::parse(code));
    for (const char* intruder : {"U", "u", "\t", "\n", "_", ".", "+", "\xC3\x89"}) {
        std::string bad = code;
        bad.insert(10, intruder);
        EXPECT_FALSE(PairingSecret::parse(bad)) << intruder;
    }
    EXPECT_FALSE(PairingSecret::parse(code.substr(0, 51)));
    EXPECT_FALSE(PairingSecret::parse(code + "0"));
    EXPECT_FALSE(PairingSecret::parse(""));

    // The last of 52 symbols carries one bit: only 0 (or O) and G end a valid code.
    for (const char* last : {"0", "O", "o", "G", "g"})
        EXPECT_TRUE(PairingSecret::parse(code.substr(0, 51) + last)) << last;
    for (const char* last : {"1", "8", "H", "Z"})
        EXPECT_FALSE(PairingSecret::parse(code.substr(0, 51) + last)) << last;
}

TEST(PairingSecretTest, PrintsRedacted) {
    EXPECT_EQ(testing::PrintToString(secretFrom(1)), "<redacted>");
}

TEST(ConstantTimeTest, ComparesLengthsThenEveryByte) {
    const std::vector<uint8_t> empty;
    EXPECT_TRUE(ConstantTime::equal(empty, empty));
    EXPECT_FALSE(ConstantTime::equal(counting(3), counting(4)));
    EXPECT_FALSE(ConstantTime::equal(empty, counting(1)));
    EXPECT_TRUE(ConstantTime::equal(counting(32), counting(32)));
    auto last = counting(32);
    last[31] ^= 0x80;
    EXPECT_FALSE(ConstantTime::equal(counting(32), last));
}

class PairingPolicyTest : public testing::Test {
protected:
    static constexpr int64_t kLifetime = 120'000'000'000;
    static constexpr int64_t kOpened = 1'000;
    PairingPolicy policy{std::chrono::seconds(120), 5};
    PairingSecret right = secretFrom(0);
    PairingSecret wrong = secretFrom(1);

    void open() { policy.beginPairing(right, kOpened); }
};

TEST_F(PairingPolicyTest, LifetimeIsKeptInNanoseconds) {
    EXPECT_EQ(policy.lifetimeNanoseconds(), kLifetime);
    EXPECT_EQ(PairingPolicy(std::chrono::milliseconds(1500), 1).lifetimeNanoseconds(), 1'500'000'000);
    EXPECT_EQ(policy.maximumAttempts(), 5);
}

TEST_F(PairingPolicyTest, NoWindowRefusesWithoutCounting) {
    EXPECT_FALSE(policy.isPairing());
    EXPECT_EQ(policy.offer(right, kOpened), PairingOutcome::refused(PairingRefusal::noPairingInProgress));
    EXPECT_FALSE(policy.activeSecret(kOpened));
    EXPECT_FALSE(policy.remainingNanoseconds(kOpened));
}

TEST_F(PairingPolicyTest, ExpiresExactlyAtTheLifetime) {
    open();
    EXPECT_EQ(policy.activeSecret(kOpened + kLifetime - 1), right);
    EXPECT_FALSE(policy.activeSecret(kOpened + kLifetime));
    EXPECT_EQ(policy.remainingNanoseconds(kOpened + 20), kLifetime - 20);
    EXPECT_EQ(policy.remainingNanoseconds(kOpened + kLifetime + 5), 0);
    EXPECT_TRUE(policy.isPairing()) << "reading the secret changes nothing";

    EXPECT_EQ(policy.offer(wrong, kOpened + kLifetime - 1),
              PairingOutcome::refused(PairingRefusal::incorrect));
    EXPECT_EQ(policy.offer(right, kOpened + kLifetime), PairingOutcome::refused(PairingRefusal::expired));
    EXPECT_FALSE(policy.isPairing());
    EXPECT_EQ(policy.offer(right, kOpened + kLifetime),
              PairingOutcome::refused(PairingRefusal::noPairingInProgress));
}

TEST_F(PairingPolicyTest, TimeBeforeOpeningCountsAsWithin) {
    open();
    EXPECT_EQ(policy.activeSecret(kOpened - 50), right);
    EXPECT_EQ(policy.offer(right, kOpened - 50), PairingOutcome::accepted());
}

TEST_F(PairingPolicyTest, AttemptLimitHoldsUntilExpiry) {
    open();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(policy.offer(wrong, kOpened + i), PairingOutcome::refused(PairingRefusal::incorrect)) << i;
    EXPECT_EQ(policy.offer(right, kOpened + 10), PairingOutcome::refused(PairingRefusal::tooManyAttempts));
    EXPECT_EQ(policy.offer(right, kOpened + 11), PairingOutcome::refused(PairingRefusal::tooManyAttempts));
    EXPECT_TRUE(policy.isPairing());
    EXPECT_EQ(policy.offer(right, kOpened + kLifetime), PairingOutcome::refused(PairingRefusal::expired));
    EXPECT_EQ(policy.offer(right, kOpened + kLifetime),
              PairingOutcome::refused(PairingRefusal::noPairingInProgress));
}

TEST_F(PairingPolicyTest, RefusalsBeforeTheComparisonDoNotCount) {
    PairingPolicy single(std::chrono::seconds(10), 1);
    single.beginPairing(right, 0);
    // An expired offer drops the window; a new one starts with no attempts.
    EXPECT_EQ(single.offer(wrong, 10'000'000'000), PairingOutcome::refused(PairingRefusal::expired));
    single.beginPairing(right, 0);
    EXPECT_EQ(single.offer(right, 1), PairingOutcome::accepted());

    open();
    for (int i = 0; i < 4; ++i)
        policy.offer(wrong, kOpened);
    EXPECT_EQ(policy.offer(right, kOpened), PairingOutcome::accepted()) << "the fifth attempt still compares";
}

TEST_F(PairingPolicyTest, AcceptanceConsumesTheWindowButKeepsItHeld) {
    open();
    EXPECT_EQ(policy.offer(right, kOpened + 1), PairingOutcome::accepted());
    EXPECT_TRUE(policy.isPairing());
    EXPECT_EQ(policy.activeSecret(kOpened + 2), right);
    EXPECT_EQ(policy.offer(right, kOpened + 2), PairingOutcome::refused(PairingRefusal::alreadyConsumed));
    EXPECT_EQ(policy.offer(right, kOpened + kLifetime + 1),
              PairingOutcome::refused(PairingRefusal::alreadyConsumed))
        << "consumption is checked before expiry";
    policy.cancelPairing();
    EXPECT_EQ(policy.offer(right, kOpened + 3), PairingOutcome::refused(PairingRefusal::noPairingInProgress));
}

TEST_F(PairingPolicyTest, BeginPairingReplacesTheWindow) {
    open();
    for (int i = 0; i < 5; ++i)
        policy.offer(wrong, kOpened);
    policy.beginPairing(wrong, kOpened + 100);
    EXPECT_EQ(policy.offer(right, kOpened + 101), PairingOutcome::refused(PairingRefusal::incorrect));
    EXPECT_EQ(policy.offer(wrong, kOpened + 102), PairingOutcome::accepted());
}

TEST_F(PairingPolicyTest, OfferProofHandsTheWindowSecretToTheCheck) {
    open();
    int calls = 0;
    const auto check = [&](const PairingSecret& held) {
        ++calls;
        EXPECT_EQ(held, right);
        return false;
    };
    EXPECT_EQ(policy.offerProof(kOpened, check), PairingOutcome::refused(PairingRefusal::incorrect));
    EXPECT_EQ(policy.offerProof(kOpened, [](const PairingSecret&) { return true; }),
              PairingOutcome::accepted());
    EXPECT_EQ(policy.offerProof(kOpened, check), PairingOutcome::refused(PairingRefusal::alreadyConsumed));
    EXPECT_EQ(calls, 1);
}

TEST(PairingRefusalTest, CaseNames) {
    EXPECT_EQ(toString(PairingRefusal::expired), "expired");
    EXPECT_EQ(toString(PairingRefusal::tooManyAttempts), "tooManyAttempts");
    EXPECT_EQ(toString(PairingRefusal::noPairingInProgress), "noPairingInProgress");
}

} // namespace
} // namespace velto
