/*
 * Pins the values PairingKeys derives, first against fixed answers and then by which inputs must
 * change a result. A secret and two device identifiers give the pairing key, and that key feeds
 * the session proof, the channel keys, the BLE session key and the identity hint, so a fault in
 * the first step shows in the later answers too. The last tests leave derivation aside: printed
 * keys must not show their bytes, and a session's authorization must follow the trust store after
 * it was built.
 */
#include "security/PairingKeys.h"

#include "security/InMemoryTrustStore.h"
#include "security/SessionAuthorization.h"

#include <gtest/gtest.h>
#include <numeric>
#include <set>
#include <string>

namespace velto {
namespace {

// Writes two lower-case digits per byte, high half first, so leading zeros stay: 0x0F becomes
// "0f". The expected strings are compared as text and rely on this form.
std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Inputs of the known-answer vectors below; the vectors were computed independently of this code and pin the
// byte contract shared with the phone (constants, byte orders, concatenation order).
struct Vector {
    // Bytes 0 to 31, no two alike, so a secret that was reordered or cut short would not give the
    // expected answers.
    PairingSecret secret = [] {
        std::vector<uint8_t> b(32);
        std::iota(b.begin(), b.end(), 0);
        return *PairingSecret::fromBytes(b);
    }();
    // No byte occurs twice within the two identifiers, so a reversed byte order, exchanged halves
    // or exchanged devices would each change the result.
    IdempotencyKey mac{0x0102030405060708, 0x1112131415161718};
    IdempotencyKey phone{0xA1A2A3A4A5A6A7A8, 0xB1B2B3B4B5B6B7B8};
    std::vector<uint8_t> nonce = std::vector<uint8_t>(32, 0x5A);
};

// A new expected string here means that phones holding to the old contract no longer agree with
// this side. The enrolment proof is made from the secret itself, so it can still match when the
// pairing key does not; the checks that take psk cannot.
TEST(PairingKeysTest, KnownAnswersOfTheSharedContract) {
    const Vector v;
    const auto psk = PairingKeys::derivePSK(v.secret, v.mac, v.phone);
    EXPECT_EQ(hex(psk.bytes()), "4fe608b3d113a24ce2ae84382d76fae450b90cc49eb2ce0ff1b3e5b29e80a3eb");
    EXPECT_EQ(hex(PairingKeys::proof(v.secret, v.nonce, v.mac, v.phone)),
              "ac857e8a5028c4b41eaebc3fad780aa72fe0f75818f5a60d66077cd121e44cdc");
    EXPECT_EQ(hex(PairingKeys::sessionProof(psk, v.nonce, v.mac, v.phone)),
              "6e5f9c1836705f7a7f19df7b6834ff4206a3a1b133c2495c27b82c92b36c0e42");
    EXPECT_EQ(hex(PairingKeys::channelKey(Channel::reliable, psk).bytes()),
              "2740e6fa9db4f73c2a4cf37795e27e366d16fa3d855afd32a8cd0519b1d2b990");
    EXPECT_EQ(hex(PairingKeys::channelKey(Channel::unreliable, psk).bytes()),
              "1c4e5ebb9a3082738ab8bce2c25053c4e57ccfb857ab35332f0de6d024572143");
    // The two 16-byte inputs are filled differently, so that exchanging them would show.
    EXPECT_EQ(hex(PairingKeys::bleSessionKey(psk, std::vector<uint8_t>(16, 1), std::vector<uint8_t>(16, 2))
                      .bytes()),
              "ddfb224af848d931df07329287a2dca7bb04af7bdd72d5acd39f97525a38a4c6");
    EXPECT_EQ(PairingKeys::identityHint(psk), "velto-9faac46a83bc7f09");
}

TEST(PairingKeysTest, ConstantsAreDistinct) {
    const std::set<std::string_view> all{PairingKeys::pairingSalt,         PairingKeys::pskLabel,
                                         PairingKeys::enrolmentProofLabel, PairingKeys::sessionProofLabel,
                                         PairingKeys::bleSessionLabel,     PairingKeys::controlChannelLabel,
                                         PairingKeys::streamChannelLabel};
    // A set drops duplicates, so the size is seven only if no two constants are equal. Two equal
    // labels would let a value made for one purpose serve for another.
    EXPECT_EQ(all.size(), 7u);
}

TEST(PairingKeysTest, DeviceIdentifierForm) {
    // Each half is written lowest byte first, the first half in front: 1 lands at index 0 and 2 at
    // index 8. The literal array is needed because a round trip alone would pass with any layout
    // that both directions share.
    const auto form = PairingKeys::encode({1, 2});
    const std::array<uint8_t, 16> expected{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(form, expected);
    EXPECT_EQ(PairingKeys::decode(form), (IdempotencyKey{1, 2}));
    const IdempotencyKey wide{0x8877665544332211, 0xFFEEDDCCBBAA9900};
    EXPECT_EQ(PairingKeys::decode(PairingKeys::encode(wide)), wide);
    // One byte under and one over the sixteen needed: a wrong length gives the zero identifier,
    // not a value made from part of the input.
    EXPECT_EQ(PairingKeys::decode(std::vector<uint8_t>(15, 7)), IdempotencyKey::zero());
    EXPECT_EQ(PairingKeys::decode(std::vector<uint8_t>(17, 7)), IdempotencyKey::zero());
}

TEST(PairingKeysTest, RandomBytes) {
    EXPECT_TRUE(PairingKeys::generateNonce(0).empty());
    EXPECT_EQ(PairingKeys::generateNonce(32).size(), 32u);
    EXPECT_NE(PairingKeys::generateNonce(32), PairingKeys::generateNonce(32));
    EXPECT_NE(PairingKeys::generateSecret(), PairingKeys::generateSecret());
}

TEST(PairingKeysTest, ProofsDependOnLabelAndOrderOfIdentifiers) {
    const Vector v;
    // Giving the secret's bytes to the session proof as its key makes the inputs of both proofs
    // equal, so only their labels can tell the results apart.
    const SymmetricKey sameBytes(v.secret.bytes());
    EXPECT_NE(PairingKeys::proof(v.secret, v.nonce, v.mac, v.phone),
              PairingKeys::sessionProof(sameBytes, v.nonce, v.mac, v.phone));
    EXPECT_NE(PairingKeys::derivePSK(v.secret, v.mac, v.phone),
              PairingKeys::derivePSK(v.secret, v.phone, v.mac));
    EXPECT_NE(PairingKeys::proof(v.secret, v.nonce, v.mac, v.phone),
              PairingKeys::proof(v.secret, v.nonce, v.phone, v.mac));
    EXPECT_NE(PairingKeys::sessionProof(sameBytes, v.nonce, v.mac, v.phone),
              PairingKeys::sessionProof(sameBytes, v.nonce, v.phone, v.mac));
    EXPECT_NE(PairingKeys::derivePSK(v.secret, v.mac, IdempotencyKey::zero()),
              PairingKeys::derivePSK(v.secret, v.mac, v.phone));
}

TEST(PairingKeysTest, VerifyAcceptsOnlyTheExactProof) {
    const Vector v;
    const auto proof = PairingKeys::proof(v.secret, v.nonce, v.mac, v.phone);
    EXPECT_TRUE(PairingKeys::verify(proof, v.secret, v.nonce, v.mac, v.phone));
    // A correct proof lacking its last byte: comparing only as many bytes as were given would
    // accept it.
    EXPECT_FALSE(PairingKeys::verify(std::span(proof).first(31), v.secret, v.nonce, v.mac, v.phone));
    auto flipped = proof;
    // Changes one bit of the last byte, which a comparison that ended early would miss.
    flipped[31] ^= 1;
    EXPECT_FALSE(PairingKeys::verify(flipped, v.secret, v.nonce, v.mac, v.phone));

    const auto key = PairingKeys::derivePSK(v.secret, v.mac, v.phone);
    const auto session = PairingKeys::sessionProof(key, v.nonce, v.mac, v.phone);
    EXPECT_TRUE(PairingKeys::verifySession(session, key, v.nonce, v.mac, v.phone));
    // A session proof holds for its own nonce only, so an earlier one cannot answer a new
    // challenge.
    EXPECT_FALSE(PairingKeys::verifySession(session, key, std::vector<uint8_t>(32, 0), v.mac, v.phone));
    // An empty proof must fail on its length, since comparing no bytes finds no difference.
    EXPECT_FALSE(PairingKeys::verifySession({}, key, v.nonce, v.mac, v.phone));
}

TEST(PairingKeysTest, ChannelKeysAndTheirIdentitiesDiffer) {
    const auto key = PairingKeys::derivePSK(Vector{}.secret, {1, 2}, {3, 4});
    const auto control = PairingKeys::channelKey(Channel::reliable, key);
    const auto stream = PairingKeys::channelKey(Channel::unreliable, key);
    EXPECT_NE(control, stream);
    EXPECT_EQ(control.bitCount(), 256u);
    const auto a = PairingKeys::identityHint(control);
    const auto b = PairingKeys::identityHint(stream);
    EXPECT_NE(a, b);
    for (const auto& hint : {a, b}) {
        // Six characters of "velto-" and sixteen hex digits make 22. The search below may start at
        // position 0 only, which makes it a test of the prefix.
        EXPECT_EQ(hint.size(), 22u);
        EXPECT_EQ(hint.rfind("velto-", 0), 0u);
    }
    // What the link layer is handed: control on the reliable channel's key, stream on the unreliable one's.
    const auto link = PairingKeys::linkKey(key);
    EXPECT_EQ(link.control.identity, a);
    EXPECT_EQ(link.stream.identity, b);
    EXPECT_TRUE(std::ranges::equal(link.control.key.bytes(), control.bytes()));
    EXPECT_TRUE(std::ranges::equal(link.stream.key.bytes(), stream.bytes()));
}

TEST(PairingKeysTest, KeysOfAnyLengthAreUsable) {
    // A stored key is carried at whatever length the keychain gave back.
    const SymmetricKey empty(std::span<const uint8_t>{});
    // Even with an empty key and an empty nonce the results keep their fixed lengths.
    EXPECT_EQ(PairingKeys::sessionProof(empty, {}, {}, {}).size(), 32u);
    EXPECT_EQ(PairingKeys::channelKey(Channel::reliable, empty).bytes().size(), 32u);
    EXPECT_EQ(PairingKeys::identityHint(empty).size(), 22u);
}

TEST(SymmetricKeyTest, PrintsRedacted) {
    const SymmetricKey key(std::vector<uint8_t>(32, 0x41));
    EXPECT_EQ(testing::PrintToString(key), "<redacted>");
    // 0x41 is the letter A and decimal 65, so key bytes printed as text would show "AAAA" and as a
    // list of numbers "65, 65".
    const PairedPeer peer{{1, 2}, "Phone", SecretBytes(32, 0x41)};
    EXPECT_EQ(testing::PrintToString(peer).find("AAAA"), std::string::npos);
    EXPECT_EQ(testing::PrintToString(peer).find("65, 65"), std::string::npos);
}

TEST(SessionAuthorizationTest, FollowsTheStoreOnEveryCall) {
    auto store = std::make_shared<InMemoryTrustStore>();
    const PairedPeer peer{{5, 6}, "Phone", SecretBytes(32, 1)};
    store->remember(peer);
    const SessionAuthorization authorization(store, peer.deviceID);
    EXPECT_EQ(authorization.peerID(), peer.deviceID);
    EXPECT_TRUE(authorization.isStillAuthorized());
    store->forget(peer.deviceID);
    EXPECT_FALSE(authorization.isStillAuthorized());
    // The same identifier returns with another name and key and is authorized again: the answer
    // hangs on the identifier being in the store, not on the key it had when the authorization was
    // made.
    store->remember(PairedPeer{peer.deviceID, "Renamed", SecretBytes(32, 2)});
    EXPECT_TRUE(authorization.isStillAuthorized());
}

} // namespace
} // namespace velto
