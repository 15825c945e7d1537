/*
 * Checks the byte layout of a sealed box against GCM reference values, its refusal to open once
 * anything in it or the key differs, and the nonce bookkeeping of NonceGuard. A box is the 12-byte
 * nonce, the ciphertext and a 16-byte tag, in that order. A guard both hands out nonces for
 * sending and judges those received.
 */
#include "security/SealedBox.h"

#include <gtest/gtest.h>
#include <string>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
    Bytes out;
    // Comparing i + 1 with the size keeps an empty string out of the loop, where size() - 1 would
    // wrap around.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(SealedBoxTest, MatchesTheGcmReferenceVectors) {
    const Bytes key(32, 0);
    const SealedBox::Nonce nonce{};
    struct Case {
        Bytes plaintext;
        std::string ciphertextAndTag;
    };
    for (const auto& c :
         {Case{{}, "530f8afbc74536b9a963b4f1c4cb738b"},
          Case{Bytes(16, 0), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"}}) {
        // The reference gives only ciphertext and tag, so the nonce is put in front. The empty
        // plaintext makes a box of 12 + 16 = 28 bytes, the other one 44.
        Bytes expected(12, 0);
        const Bytes tail = hex(c.ciphertextAndTag);
        expected.insert(expected.end(), tail.begin(), tail.end());
        const Bytes box = SealedBox::seal(key, nonce, c.plaintext);
        EXPECT_EQ(box, expected);
        EXPECT_EQ(box.size(), c.plaintext.size() + SealedBox::overhead);
        EXPECT_EQ(SealedBox::open(key, box), c.plaintext);
    }
}

TEST(SealedBoxTest, AnythingAlteredOrShortDoesNotOpen) {
    const Bytes key(32, 7);
    const Bytes box = SealedBox::seal(key, SealedBox::Nonce{1, 2, 3}, Bytes{10, 20, 30});
    for (std::size_t i = 0; i < box.size(); ++i) { // nonce, ciphertext and tag alike
        Bytes altered = box;
        altered[i] ^= 0x01;
        EXPECT_FALSE(SealedBox::open(key, altered)) << i;
    }
    EXPECT_FALSE(SealedBox::open(Bytes(32, 8), box));
    // One byte less than the 28 that nonce and tag take, so it cannot hold even an empty message.
    EXPECT_FALSE(SealedBox::open(key, Bytes(27, 0)));
    // Still 30 bytes, long enough for a box, so the length alone does not rule it out; the tag no
    // longer matches.
    EXPECT_FALSE(SealedBox::open(key, Bytes(box.begin(), box.end() - 1)));
}

TEST(NonceGuardTest, OwnNoncesNeverRepeatAndAreRefusedWhenSentBack) {
    NonceGuard guard(NonceGuard::Side::dialling);
    const auto a = guard.next();
    const auto b = guard.next();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 4, b.begin())); // one prefix per link
    // The guard refuses what it issued itself, so a message reflected to its sender is not taken
    // for the peer's.
    EXPECT_FALSE(guard.admit(a));
    EXPECT_FALSE(guard.admit(b));
    // Another link's nonces (another prefix) are welcome once.
    NonceGuard other(NonceGuard::Side::accepting);
    const auto c = other.next();
    EXPECT_TRUE(guard.admit(c));
    EXPECT_FALSE(guard.admit(c));
}

TEST(NonceGuardTest, RemembersTheLastWindowOfReceivedNonces) {
    NonceGuard guard(NonceGuard::Side::accepting, 2);
    const SealedBox::Nonce x{0xA0}, y{0xA1}, z{0xA2};
    EXPECT_TRUE(guard.admit(x));
    EXPECT_TRUE(guard.admit(y));
    // Being refused does not renew x's place. The window stays x, y, so z pushes out x and leaves
    // y, z; had x moved to the end, y would have gone instead and been admitted below.
    EXPECT_FALSE(guard.admit(x));
    EXPECT_TRUE(guard.admit(z)); // x leaves the window
    EXPECT_FALSE(guard.admit(y));
    EXPECT_TRUE(guard.admit(x));
}

} // namespace
} // namespace velto
