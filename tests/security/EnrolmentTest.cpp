/*
 * Checks how a phone is enrolled with a computer or let back in, on the server side, on the client
 * side and with both talking to each other. The phone says hello, the server answers with a nonce,
 * the phone returns a proof, and the server replies with a verdict. A proof is made either from
 * the key stored for a returning phone or from the secret of an open pairing window. Both ends
 * return lists of steps for their owner to carry out, so the tests compare those lists, including
 * their order. Time and nonces are passed in, which lets a test fix both.
 */
#include "security/EnrolmentClient.h"
#include "security/EnrolmentServer.h"
#include "security/InMemoryTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/support/CapturingLogSink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <numeric>

namespace velto {
namespace {

using Step = EnrolmentServer::Step;
using ClientStep = EnrolmentClient::Step;

TEST(EnrolmentNameTest, CleansTheOfferedName) {
    struct Case {
        std::string offered;
        std::optional<std::string> expected;
    };
    // The literals are split after an escape because a hex escape takes in every hex digit that
    // follows, and the B of Bob or the a of abc would be read as part of it. A name with nothing
    // left gives nullopt rather than an empty string, and the server then makes up a name. The
    // last case must come back unchanged.
    const Case cases[] = {
        {"  Anna's phone\n", "Anna's phone"},
        {"\xC2\xA0\xE2\x80\xA8"
         "Bob\t",
         "Bob"},                                // no-break space, line separator, tab
        {" \t\xE2\x80\x8B\x07 ", std::nullopt}, // spaces, a format and a control character
        {"", std::nullopt},
        {"a \x07 b", "a  b"},                     // inner spaces stay
        {"Line\r\nBreak\xC2\x85!", "LineBreak!"}, // CR LF is one character
        {"\xE2\x80\x8E"
         "abc\xEF\xBB\xBF",
         "abc"}, // marks and byte-order mark go
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB dev",
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB dev"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EnrolmentServer::cleanedName(c.offered), c.expected) << c.offered;

    // The limit is 64 characters; anything after that is cut off.
    EXPECT_EQ(EnrolmentServer::cleanedName(std::string(100, 'x')), std::string(64, 'x'));
    // Characters, not bytes or code points: 70 accented letters written as letter + combining accent.
    std::string accented;
    for (int i = 0; i < 70; ++i)
        accented += "e\xCC\x81";
    // Each letter takes three bytes, one for the e and two for the accent, so 64 whole characters
    // are 192 bytes. Cutting at 64 bytes or 64 code points would give a shorter result.
    EXPECT_EQ(EnrolmentServer::cleanedName(accented)->size(), 64u * 3);
}

// A server with a pairing window of 120 seconds and five attempts, over a store that the tests
// also change directly. The helpers send one message each and build the steps expected in return.
// The server only returns its Remember step, so here a new pairing does not reach the store.
class EnrolmentServerTest : public testing::Test {
protected:
    // In nanoseconds, as the expiry test shows by subtracting 120'000'000'000 for the window's 120
    // seconds.
    static constexpr int64_t kNow = 5'000'000'000;
    const IdempotencyKey mac{0xAAAA, 0xBBBB};
    const IdempotencyKey phone{0x1234, 0xABC0};
    const Size2 bounds{1512, 982};
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    // Built from mac, bounds and store, so it has to be declared after them.
    EnrolmentServer server{mac, bounds, store, PairingPolicy(std::chrono::seconds(120), 5)};
    PairingSecret secret = PairingKeys::generateSecret();
    // Counts the nonces drawn. It fills the next nonce, and staying at zero proves that no
    // challenge was made.
    int nonces = 0;

    // Gives predictable nonces: the first is 32 bytes of 1, the second 32 bytes of 2, so a test
    // can write out the challenge it expects.
    EnrolmentServer::NonceProvider provider() {
        return [this] { return std::vector<uint8_t>(32, uint8_t(++nonces)); };
    }
    // Hello and response have different default keys, {0, 1} and {0, 2}, so an answer that carried
    // the key of the wrong message would not compare equal.
    std::vector<Step> hello(IdempotencyKey id, std::string name = "Phone", IdempotencyKey key = {0, 1}) {
        return server.handle(Hello{10, id, std::move(name), {390, 844}, key}, kNow, provider());
    }
    std::vector<Step> respond(std::vector<uint8_t> proof, IdempotencyKey key = {0, 2}, int64_t at = kNow) {
        return server.handle(PairingResponse{std::move(proof), key}, at, provider());
    }
    // The nonce of a challenge step.
    static std::vector<uint8_t> nonceOf(const std::vector<Step>& steps) {
        // Throws when the first step is not a reply holding a challenge, so a test that expected
        // one fails here and does not go on with a wrong nonce.
        return std::get<PairingChallenge>(std::get<Step::Reply>(steps.at(0).value).payload).nonce;
    }
    // The proof of a phone that has the code. It covers the nonce, so a proof made for one
    // challenge does not fit the next; sessionProof is its counterpart for a stored key.
    std::vector<uint8_t> enrolmentProof(const std::vector<uint8_t>& nonce, IdempotencyKey id) const {
        return PairingKeys::proof(secret, nonce, mac, id);
    }
    // The default key is that of respond; a refusal that answers a hello directly needs the
    // hello's key given.
    Step ack(bool accepted, IdempotencyKey key = {0, 2}) const {
        return Step::reply(HelloAck{accepted, bounds, key});
    }
    // Puts the phone in the store with a key of the proper 32 bytes and returns the same record
    // for comparison.
    PairedPeer known() {
        PairedPeer p{phone, "Stored", SecretBytes(32, 0x42)};
        store->remember(p);
        return p;
    }
};

TEST_F(EnrolmentServerTest, ReturningPhoneIsChallengedAndAdmittedUnderItsStoredKey) {
    const auto stored = known();
    const auto challenge = hello(phone, "Phone", {7, 7});
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0], Step::reply(PairingChallenge{std::vector<uint8_t>(32, 1), {7, 7}}));
    const auto proof = PairingKeys::sessionProof(stored.key(), nonceOf(challenge), mac, phone);
    // No window is open, so the stored key alone admits the phone. There is no Remember step, and
    // the store keeps the name Stored although the hello said Phone.
    EXPECT_EQ(respond(proof, {8, 8}),
              (std::vector<Step>{ack(true, {8, 8}), Step::admit(phone, stored.keyBytes)}));
    EXPECT_EQ(store->peer(phone), stored);
}

TEST_F(EnrolmentServerTest, KnownPhonesEnrolmentProofPairsAgainOnlyWhileAWindowIsHeld) {
    const auto stored = known();
    auto nonce = nonceOf(hello(phone));
    // The phone is known, but this proof comes from the code and not from its stored key, and no
    // window is open to check it against.
    EXPECT_EQ(respond(enrolmentProof(nonce, phone)),
              (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::incorrect)}));

    server.beginPairing(secret, kNow);
    // The earlier response used up its challenge, so a new hello is needed for a new nonce.
    nonce = nonceOf(hello(phone, "New name"));
    const auto steps = respond(enrolmentProof(nonce, phone));
    const auto key = PairingKeys::derivePSK(secret, mac, phone);
    const SecretBytes psk(key.bytes());
    EXPECT_NE(psk, stored.keyBytes);
    // The order matters to the owner: the new key is to be remembered before the phone hears yes,
    // and the phone is admitted last.
    EXPECT_EQ(steps, (std::vector<Step>{Step::remember({phone, "New name", psk}), ack(true),
                                        Step::admit(phone, psk)}));
}

TEST_F(EnrolmentServerTest, AStoredKeyOfAnotherLengthIsNeverUsedAndSaysSoOnce) {
    for (const size_t length : {size_t(0), size_t(16), size_t(33)}) {
        SCOPED_TRACE(length);
        // A new capture for each length, so the comparison with a list of one line also shows that
        // the line was logged once.
        test::ScopedLogCapture capture;
        const PairedPeer damaged{phone, "Stored", SecretBytes(length, 0)};
        store->remember(damaged);
        // Anyone can make this phone's session proof: it is no returning phone.
        EXPECT_EQ(hello(phone, "Phone", {7, 7}),
                  (std::vector<Step>{ack(false, {7, 7}), Step::refuse(PairingRefusal::noPairingInProgress)}));
        EXPECT_EQ(capture->texts("keys"),
                  std::vector<std::string>{fmt::format(
                      "keys: ignoring the key stored for Stored (00000000) - {} bytes, not 32", length)});

        // With a window open it may pair again, with the code.
        server.beginPairing(secret, kNow);
        auto nonce = nonceOf(hello(phone));
        // Even with a window open, the damaged key proves nothing; the response is judged as a
        // wrong code.
        EXPECT_EQ(respond(PairingKeys::sessionProof(damaged.key(), nonce, mac, phone)),
                  (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::incorrect)}));
        nonce = nonceOf(hello(phone));
        const auto steps = respond(enrolmentProof(nonce, phone));
        ASSERT_EQ(steps.size(), 3u);
        EXPECT_EQ(std::get<Step::Remember>(steps[0].value).peer.keyBytes.size(), 32u);
        // The window was consumed above and would otherwise stay, and the next length expects to
        // start with none open.
        server.cancelPairing();
    }
}

TEST_F(EnrolmentServerTest, APhoneForgottenOrPairedAnewWhileChallengedIsCheckedAgainstTheStoreOfNow) {
    // One attempt only: a forgotten phone's proof must not be the one that spends it.
    EnrolmentServer oneTry{mac, bounds, store, PairingPolicy(std::chrono::seconds(120), 1)};
    oneTry.beginPairing(secret, kNow);
    const auto stored = known();
    // The phone is still in the store at this point, so the challenge is given to a known phone;
    // it is forgotten only afterwards.
    const auto challenge = oneTry.handle(Hello{10, phone, "Phone", {390, 844}, {0, 1}}, kNow, provider());
    store->forget(phone);
    const auto proof = PairingKeys::sessionProof(stored.key(), nonceOf(challenge), mac, phone);
    EXPECT_EQ(oneTry.handle(PairingResponse{proof, {0, 2}}, kNow, provider()),
              (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::incorrect)}));
    const IdempotencyKey other{9, 9};
    const auto nonce =
        nonceOf(oneTry.handle(Hello{10, other, "Other", {390, 844}, {0, 1}}, kNow, provider()));
    // The window allows a single attempt, so this pairing succeeds only if the forgotten phone's
    // refused proof was not counted.
    const auto steps = oneTry.handle(PairingResponse{enrolmentProof(nonce, other), {0, 2}}, kNow, provider());
    EXPECT_EQ(steps.back(), Step::admit(other, std::get<Step::Remember>(steps.at(0).value).peer.keyBytes));

    // Paired anew with another key meanwhile: only the key of now proves it.
    const PairedPeer renewed{phone, "Stored", SecretBytes(32, 0x77)};
    // Each turn puts the old key back, takes a challenge and then swaps the key before answering.
    // The proof under the old key must fail and the one under the new key must pass, since the key
    // is read when the response arrives.
    for (const auto* answering : {&stored, &renewed}) {
        store->remember(stored);
        const auto next = nonceOf(hello(phone));
        store->remember(renewed);
        const auto steps = respond(PairingKeys::sessionProof(answering->key(), next, mac, phone));
        if (answering == &renewed)
            EXPECT_EQ(steps, (std::vector<Step>{ack(true), Step::admit(phone, renewed.keyBytes)}));
        else
            EXPECT_EQ(steps, (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::incorrect)}));
    }
}

TEST_F(EnrolmentServerTest, WrongIdentityProofFallsThroughToTheWindow) {
    known();
    server.beginPairing(secret, kNow);
    // Counts against the window like a wrong enrolment proof.
    for (int i = 0; i < 5; ++i) {
        // A new hello each time, because a response uses up the challenge even when its proof is
        // wrong.
        hello(phone);
        EXPECT_EQ(respond(std::vector<uint8_t>(32, 0)),
                  (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::incorrect)}));
    }
    const auto nonce = nonceOf(hello(phone));
    // The proof is right this time, but five wrong ones have used up the window, and that is
    // checked first.
    EXPECT_EQ(respond(enrolmentProof(nonce, phone)),
              (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::tooManyAttempts)}));

    // A consumed window answers alreadyConsumed.
    server.beginPairing(secret, kNow);
    const IdempotencyKey other{9, 9};
    // Another phone pairs and so consumes the new window, which stays in place.
    respond(enrolmentProof(nonceOf(hello(other)), other));
    hello(phone);
    // The known phone is still challenged because of its stored key. Its proof is wrong, and one
    // byte short as well, so the server turns to the window and reports that window's state.
    EXPECT_EQ(respond(std::vector<uint8_t>(31, 0)),
              (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::alreadyConsumed)}));
}

TEST_F(EnrolmentServerTest, NewPhonePairsWithTheCodeAndGetsItsOwnKey) {
    // The name reaches the Remember step cleaned, without its spaces and line break, while each
    // answer carries the key of the message it answers.
    server.beginPairing(secret, kNow);
    const auto challenge = hello(phone, "  Kitchen\n", {3, 3});
    EXPECT_EQ(challenge,
              (std::vector<Step>{Step::reply(PairingChallenge{std::vector<uint8_t>(32, 1), {3, 3}})}));
    const auto steps = respond(enrolmentProof(nonceOf(challenge), phone), {4, 4});
    const auto key = PairingKeys::derivePSK(secret, mac, phone);
    const SecretBytes psk(key.bytes());
    EXPECT_NE(key, PairingKeys::derivePSK(secret, mac, IdempotencyKey::zero()))
        << "not the pairing window's key";
    EXPECT_EQ(steps, (std::vector<Step>{Step::remember({phone, "Kitchen", psk}), ack(true, {4, 4}),
                                        Step::admit(phone, psk)}));
    // Consuming a window does not close it; only cancelPairing or a new beginPairing replaces this
    // state in these tests.
    EXPECT_TRUE(server.isPairing()) << "the consumed window stays until its owner drops it";
}

TEST_F(EnrolmentServerTest, NamelessPhoneIsNamedAfterItsIdentifier) {
    server.beginPairing(secret, kNow);
    // The offered name cleans to nothing. The made-up one takes its ending from the low half of
    // the identifier, in lower-case hex; nothing of the high half, 0xFFFF, appears.
    const IdempotencyKey id{0xFFFF, 0x00000000000ABC01};
    const auto steps = respond(enrolmentProof(nonceOf(hello(id, " \x07 ")), id));
    EXPECT_EQ(std::get<Step::Remember>(steps.at(0).value).peer.displayName, "paired-abc01");
}

TEST_F(EnrolmentServerTest, UnknownPhoneWithoutWindowIsTurnedAway) {
    EXPECT_EQ(hello(phone, "Phone", {5, 5}),
              (std::vector<Step>{ack(false, {5, 5}), Step::refuse(PairingRefusal::noPairingInProgress)}));
    // The stranger was refused before a nonce was drawn.
    EXPECT_EQ(nonces, 0);
    // A stranger's hello leaves an earlier challenge in place.
    known();
    const auto nonce = nonceOf(hello(phone));
    // This hello is refused without a challenge of its own, so the nonce given to the known phone
    // just before must still be good for its proof.
    hello({4, 4});
    EXPECT_EQ(respond(PairingKeys::sessionProof(store->peer(phone)->key(), nonce, mac, phone)).back(),
              Step::admit(phone, store->peer(phone)->keyBytes));
}

TEST_F(EnrolmentServerTest, ResponsesWithoutAPendingChallenge) {
    server.beginPairing(secret, kNow);
    // With no challenge pending there is only a refusal and no HelloAck, unlike the answer to a
    // wrong proof.
    EXPECT_EQ(respond({}), std::vector<Step>{Step::refuse(PairingRefusal::noPairingInProgress)});

    const auto proof = enrolmentProof(nonceOf(hello(phone)), phone);
    // Drops the challenge but not the window: the next hello is challenged again and its proof
    // pairs.
    server.resetPendingChallenge();
    EXPECT_EQ(respond(proof), std::vector<Step>{Step::refuse(PairingRefusal::noPairingInProgress)});

    const auto again = enrolmentProof(nonceOf(hello(phone)), phone);
    EXPECT_EQ(respond(again).size(), 3u);
    // A challenge serves one response, so the same proof sent again finds nothing pending.
    EXPECT_EQ(respond(again), std::vector<Step>{Step::refuse(PairingRefusal::noPairingInProgress)})
        << "sent twice";
}

TEST_F(EnrolmentServerTest, OtherMessagesAreRefusedAndKeepTheChallenge) {
    server.beginPairing(secret, kNow);
    const auto proof = enrolmentProof(nonceOf(hello(phone)), phone);
    EXPECT_EQ(server.handle(Heartbeat{3}, kNow, provider()),
              std::vector<Step>{Step::refuse(PairingRefusal::noPairingInProgress)});
    // The three steps of a pairing, Remember, reply and Admit, show that the heartbeat did not
    // spend the challenge.
    EXPECT_EQ(respond(proof).size(), 3u);
}

TEST_F(EnrolmentServerTest, FiveWrongProofsExhaustTheWindow) {
    server.beginPairing(secret, kNow);
    for (int i = 0; i < 5; ++i) {
        hello(phone);
        EXPECT_EQ(respond(std::vector<uint8_t>(32, uint8_t(i))),
                  (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::incorrect)}));
    }
    // The sixth hello is still challenged; that the window is exhausted comes out only with the
    // response, even for a right proof.
    const auto nonce = nonceOf(hello(phone));
    EXPECT_EQ(respond(enrolmentProof(nonce, phone)),
              (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::tooManyAttempts)}));
}

TEST_F(EnrolmentServerTest, WindowPastItsLifetimeStillChallengesThenExpires) {
    // Opens the window exactly its whole lifetime before now, so an age equal to the limit already
    // counts as expired.
    server.beginPairing(secret, kNow - 120'000'000'000);
    const auto nonce = nonceOf(hello(phone));
    EXPECT_EQ(respond(enrolmentProof(nonce, phone)),
              (std::vector<Step>{ack(false), Step::refuse(PairingRefusal::expired)}));
    // Unlike a consumed window, an expired one is dropped by the server itself once a response has
    // met it, so the next hello is refused at once.
    EXPECT_FALSE(server.isPairing());
    EXPECT_EQ(hello(phone).back(), Step::refuse(PairingRefusal::noPairingInProgress));
}

TEST_F(EnrolmentServerTest, CancelDropsWindowChallengeAndName) {
    server.beginPairing(secret, kNow);
    const auto proof = enrolmentProof(nonceOf(hello(phone)), phone);
    server.cancelPairing();
    EXPECT_FALSE(server.isPairing());
    // A bare refusal without a HelloAck means that the challenge went together with the window.
    EXPECT_EQ(respond(proof), std::vector<Step>{Step::refuse(PairingRefusal::noPairingInProgress)});
}

TEST(EnrolmentStepTest, PrintsWithoutKeys) {
    const auto text = testing::PrintToString(Step::admit({1, 2}, SecretBytes(32, 0x41)));
    // 0x41 is 65 in decimal, so this looks for key bytes printed as numbers.
    EXPECT_EQ(text.find("65"), std::string::npos);
    EXPECT_NE(text.find("<redacted>"), std::string::npos);
    const auto client = testing::PrintToString(ClientStep{ClientStep::Paired{SecretBytes(32, 0x41)}});
    EXPECT_EQ(client, "paired(psk: <redacted>)");
}

TEST(EnrolmentClientTest, AnswersWithTheProofItCanMake) {
    const IdempotencyKey mac{1, 1}, phone{2, 2};
    const auto secret = PairingKeys::generateSecret();
    const SymmetricKey stored(std::vector<uint8_t>(32, 7));
    const PairingChallenge challenge{std::vector<uint8_t>(32, 9), {6, 6}};
    // Takes the proof out of the first step and checks on the way that the response carries the
    // challenge's key.
    const auto proofOf = [](const std::vector<ClientStep>& steps) {
        const auto& response =
            std::get<PairingResponse>(std::get<ClientStep::Reply>(steps.at(0).value).payload);
        EXPECT_EQ(response.idempotencyKey, (IdempotencyKey{6, 6}));
        return response.proof;
    };

    // This client holds both a code and a stored key; the code is used, which is how a known phone
    // can pair again.
    const auto withSecret = EnrolmentClient(mac, phone, secret, stored).handle(challenge);
    EXPECT_EQ(proofOf(withSecret), PairingKeys::proof(secret, challenge.nonce, mac, phone))
        << "the secret wins";
    const auto withKey = EnrolmentClient(mac, phone, std::nullopt, stored).handle(challenge);
    EXPECT_EQ(proofOf(withKey), PairingKeys::sessionProof(stored, challenge.nonce, mac, phone));
    EXPECT_NE(proofOf(withSecret), proofOf(withKey));
    // With neither a code nor a key the client gives up by itself and sends no response.
    EXPECT_EQ(EnrolmentClient(mac, phone, std::nullopt, std::nullopt).handle(challenge),
              std::vector<ClientStep>{{ClientStep::Refused{}}});
}

TEST(EnrolmentClientTest, ReadsTheVerdict) {
    const IdempotencyKey mac{1, 1}, phone{2, 2};
    const auto secret = PairingKeys::generateSecret();
    const SymmetricKey stored(std::vector<uint8_t>(32, 7));
    const auto key = PairingKeys::derivePSK(secret, mac, phone);
    const SecretBytes psk(key.bytes());
    const HelloAck yes{true, {}, {}}, no{false, {}, {}};
    // The acknowledgement carries no key. The client derives it from the secret and both
    // identifiers, as the server does, and the stored key plays no part.
    EXPECT_EQ(EnrolmentClient(mac, phone, secret, stored).handle(yes),
              std::vector<ClientStep>{{ClientStep::Paired{psk}}});
    // Without a secret a yes means that the stored key is still good, so the step has no key to
    // hand over.
    EXPECT_EQ(EnrolmentClient(mac, phone, std::nullopt, stored).handle(yes),
              std::vector<ClientStep>{{ClientStep::Resumed{}}});
    EXPECT_EQ(EnrolmentClient(mac, phone, secret, stored).handle(no),
              std::vector<ClientStep>{{ClientStep::Refused{}}});
    // A message that is no part of the handshake yields no steps at all.
    EXPECT_TRUE(EnrolmentClient(mac, phone, secret, stored).handle(Heartbeat{1}).empty());
}

// Both ends of the handshake, with the owner's duties (remember before the reply, admit last) carried out.
class EnrolmentRoundTripTest : public testing::Test {
protected:
    // What both ends came to: the two optionals are filled from the server's Admit and Refuse
    // steps and stay empty when those steps do not occur.
    struct Result {
        std::vector<ClientStep> phoneSaw; // the client's final steps
        std::optional<SecretBytes> admittedPSK;
        std::optional<PairingRefusal> refusal;
    };

    static constexpr int64_t kNow = 1'000;
    const IdempotencyKey mac{0x5151, 0x7272};
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    EnrolmentServer server{mac, {1440, 900}, store, PairingPolicy(std::chrono::seconds(120), 5)};

    // Passes messages to and fro until the phone has nothing more to send. A pairing takes two
    // turns: hello and challenge, then response and verdict. The limit of four keeps a handshake
    // that goes on answering from looping for good.
    Result run(const EnrolmentClient& client, IdempotencyKey phone, std::string name) {
        Result result;
        std::vector<Payload> toServer{Hello{10, phone, std::move(name), {390, 844}, {0, 1}}};
        for (int turn = 0; turn < 4 && !toServer.empty(); ++turn) {
            std::vector<Payload> toPhone;
            for (const auto& message : toServer)
                for (auto& step :
                     server.handle(message, kNow, [] { return PairingKeys::generateNonce(32); })) {
                    // The store is written as the step comes up, before the replies are handed to
                    // the client after this loop, so a phone that hears yes is already remembered.
                    if (auto* r = std::get_if<Step::Remember>(&step.value)) store->remember(r->peer);
                    if (auto* r = std::get_if<Step::Reply>(&step.value)) toPhone.push_back(r->payload);
                    if (auto* a = std::get_if<Step::Admit>(&step.value)) result.admittedPSK = a->psk;
                    if (auto* f = std::get_if<Step::Refuse>(&step.value)) result.refusal = f->refusal;
                }
            toServer.clear();
            for (const auto& message : toPhone)
                for (auto& step : client.handle(message)) {
                    // Replies go back to the server in the next turn; whatever else the client
                    // returns is an outcome and is kept for the test.
                    if (auto* r = std::get_if<ClientStep::Reply>(&step.value))
                        toServer.push_back(r->payload);
                    else
                        result.phoneSaw.push_back(step);
                }
        }
        return result;
    }
};

TEST_F(EnrolmentRoundTripTest, PairingThenReturningThenPairingAgain) {
    const IdempotencyKey phone{0x77, 0x88};
    const auto secret = PairingKeys::generateSecret();
    server.beginPairing(secret, kNow);

    const auto paired = run(EnrolmentClient(mac, phone, secret, std::nullopt), phone, "Pixel");
    ASSERT_EQ(paired.phoneSaw.size(), 1u);
    const auto psk = std::get<ClientStep::Paired>(paired.phoneSaw[0].value).psk;
    EXPECT_EQ(paired.admittedPSK, psk);
    EXPECT_EQ(store->peer(phone), (PairedPeer{phone, "Pixel", psk}));
    // Drops the consumed window, so that the next run can succeed through the stored key alone.
    server.cancelPairing();

    // The phone now holds just the key from its pairing, and both ends must settle on that same
    // key without making a new one.
    const auto returning = run(EnrolmentClient(mac, phone, std::nullopt, SymmetricKey(psk)), phone, "Pixel");
    EXPECT_EQ(returning.phoneSaw, std::vector<ClientStep>{{ClientStep::Resumed{}}});
    EXPECT_EQ(returning.admittedPSK, psk);

    // Holding a new code and the old key, the phone pairs again and both ends move to the new key.
    const auto newSecret = PairingKeys::generateSecret();
    server.beginPairing(newSecret, kNow);
    const auto again = run(EnrolmentClient(mac, phone, newSecret, SymmetricKey(psk)), phone, "Pixel 2");
    const auto newPSK = std::get<ClientStep::Paired>(again.phoneSaw.at(0).value).psk;
    EXPECT_NE(newPSK, psk);
    EXPECT_EQ(again.admittedPSK, newPSK);
    // A single entry remains: pairing again replaced the record of this identifier, name and key
    // together.
    EXPECT_EQ(store->allPeers(), (std::vector<PairedPeer>{{phone, "Pixel 2", newPSK}}));
}

TEST_F(EnrolmentRoundTripTest, WrongCodesExhaustTheAttempts) {
    const IdempotencyKey phone{0x77, 0x88};
    const auto secret = PairingKeys::generateSecret();
    server.beginPairing(secret, kNow);
    for (int i = 0; i < 5; ++i) {
        const auto wrong =
            run(EnrolmentClient(mac, phone, PairingKeys::generateSecret(), std::nullopt), phone, "P");
        EXPECT_EQ(wrong.phoneSaw, std::vector<ClientStep>{{ClientStep::Refused{}}});
        EXPECT_EQ(wrong.refusal, PairingRefusal::incorrect);
    }
    // The right code comes sixth, after all five attempts are spent, and is refused without a key
    // being admitted or stored.
    const auto right = run(EnrolmentClient(mac, phone, secret, std::nullopt), phone, "P");
    EXPECT_EQ(right.phoneSaw, std::vector<ClientStep>{{ClientStep::Refused{}}});
    EXPECT_EQ(right.refusal, PairingRefusal::tooManyAttempts);
    EXPECT_FALSE(right.admittedPSK);
    EXPECT_TRUE(store->allPeers().empty());

    // A phone without a stored key or code has nothing to prove with.
    const auto empty = run(EnrolmentClient(mac, phone, std::nullopt, std::nullopt), phone, "P");
    EXPECT_EQ(empty.phoneSaw, std::vector<ClientStep>{{ClientStep::Refused{}}});
}

} // namespace
} // namespace velto
