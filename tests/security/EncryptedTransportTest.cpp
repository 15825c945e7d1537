/*
 * Checks an encrypted link laid over another transport: first the handshake between a dialling and
 * an accepting end, then the sealing and opening of datagrams on the reliable and unreliable
 * lanes. Some tests run both ends over an in-memory pair; others put a recording transport
 * underneath, so that exact bytes can be fed in and what was sent can be read back. The coroutines
 * move on only while a test pumps its io_context, through run or directly. The fixture tests leave
 * the handshake out and give two ends the same key.
 */
#include "security/EncryptedTransport.h"

#include "VeltoCore/link/LoopbackTransport.h"
#include "net/SecureLinkError.h"
#include "security/PairingKeys.h"
#include "tests/support/RecordingTransport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using test::RecordingTransport;

const IdempotencyKey kPhone{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
const SymmetricKey kPairingKey(Bytes(32, 0x31));
const SymmetricKey kOtherKey(Bytes(32, 0x32));

// Spawns the work and pumps the context in slices of two milliseconds until the future is ready,
// for at most 1000 slices, about two seconds. Coroutines spawned earlier on the same context
// advance too, which handshake relies on. An exception from the work comes out of future.get(), so
// a test can catch it around this call.
template <class T> T run(asio::io_context& io, asio::awaitable<T> work) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    for (int i = 0; i < 1000 && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        // A context that ran out of work stays stopped, and run_for would then return at once;
        // restart clears that before each slice.
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return future.get();
}

// Builds a dialler's hello of which a case can spoil the length, the tag or the kind. The
// identifier goes in only where it fits, 18 + 16 = 34 bytes: a 33-byte hello keeps filler there,
// and a 35-byte one has a filler byte after it.
Bytes hello(std::size_t size = EncryptedTransport::kHelloSize, uint8_t tag = 0x50, uint8_t kind = 1) {
    Bytes bytes(size, 0x07);
    if (size > 0) bytes[0] = tag;
    if (size > 1) bytes[1] = kind;
    if (size >= 34) {
        const auto id = PairingKeys::encode(kPhone);
        std::copy(id.begin(), id.end(), bytes.begin() + 18);
    }
    return bytes;
}

// Answers the acceptor's question for a phone's key with whatever answer holds, and records how
// often and for whom it was asked. Emptying answer makes the phone unknown.
struct Lookup {
    int calls = 0;
    std::optional<SymmetricKey> answer = kPairingKey;
    std::optional<IdempotencyKey> asked;
    EncryptedTransport::KeyLookup function() {
        // The lambda keeps a pointer to this Lookup, so the object must outlive the accepting
        // coroutine that uses it.
        return [this](IdempotencyKey id) -> asio::awaitable<std::optional<SymmetricKey>> {
            ++calls;
            asked = id;
            co_return answer;
        };
    }
};

// The two ends after a handshake; dialer stays null when the dial failed and the caller asked for
// the error.
struct Sealed {
    std::shared_ptr<EncryptedTransport> dialer;
    std::shared_ptr<EncryptedTransport> acceptor;
};

// Runs both sides over an in-memory pair; the dialling side holds `dialKey`.
Sealed handshake(asio::io_context& io, LoopbackTransport::Pair pair, const SymmetricKey& dialKey,
                 Lookup& lookup, std::exception_ptr* dialError = nullptr) {
    // Spawned without waiting, because accept needs the hello that dial sends further down;
    // waiting for it here would never end.
    auto accepting =
        asio::co_spawn(io, EncryptedTransport::accept(pair.b, lookup.function()), asio::use_future);
    Sealed sealed;
    try {
        sealed.dialer = run(io, EncryptedTransport::dial(pair.a, dialKey, kPhone));
    } catch (...) {
        // With nowhere to put the error it goes on to the test. Otherwise the function carries on,
        // since the accepting side may have finished its part even though the dial failed.
        if (!dialError) throw;
        *dialError = std::current_exception();
    }
    // The dial can end before the accepting coroutine does. Each empty coroutine pumps the shared
    // context once more, so the acceptor gets its turn before get() is called.
    for (int i = 0; i < 100 && accepting.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        run(io, []() -> asio::awaitable<int> { co_return 0; }());
    sealed.acceptor = accepting.get();
    return sealed;
}

TEST(EncryptedTransportTest, BothSidesAgreeAndCarryBothLanes) {
    asio::io_context io;
    Lookup lookup;
    auto sealed = handshake(io, LoopbackTransport::makePair(), kPairingKey, lookup);
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.asked, kPhone);
    for (auto channel : {Channel::reliable, Channel::unreliable}) {
        run(io, sealed.dialer->sendDatagram(Datagram(channel, {1, 2, 3})));
        EXPECT_EQ(run(io, sealed.acceptor->receive()), Datagram(channel, {1, 2, 3}));
        // The way back carries an empty datagram: a box with nothing inside must still arrive, and
        // on its own lane.
        run(io, sealed.acceptor->sendDatagram(Datagram(channel, {})));
        EXPECT_EQ(run(io, sealed.dialer->receive()), Datagram(channel, {}));
    }
}

// Both directions seal under one session key, so their nonces must never meet: the accepting side's boxes
// carry the top bit of the nonce set, the dialling side's clear, on every link.
TEST(EncryptedTransportTest, EachSideSealsInItsOwnHalfOfTheNonceSpace) {
    asio::io_context io;
    // With a random top bit one link would still pass both checks one time in four; sixteen links
    // in a row make such luck negligible.
    for (int link = 0; link < 16; ++link) {
        auto pair = LoopbackTransport::makePair();
        Lookup lookup;
        auto sealed = handshake(io, pair, kPairingKey, lookup);
        run(io, sealed.dialer->sendDatagram(Datagram(Channel::unreliable, {1})));
        run(io, sealed.acceptor->sendDatagram(Datagram(Channel::unreliable, {2})));
        // Reading from the raw pair goes round the sealed ends and yields the box itself. This
        // works because the handshake has already taken its own messages off both queues.
        EXPECT_EQ(run(io, pair.b->receive()).bytes[0] & 0x80, 0) << link;
        EXPECT_EQ(run(io, pair.a->receive()).bytes[0] & 0x80, 0x80) << link;
    }
}

TEST(EncryptedTransportTest, TheHandshakeMessagesHaveTheirFixedForm) {
    asio::io_context io;
    auto inner = std::make_shared<RecordingTransport>();
    inner->inbound.push(Datagram(Channel::unreliable, {9})); // skipped before the hello
    inner->inbound.push(Datagram(Channel::reliable, hello()));
    Lookup lookup;
    // accept returns after this single hello: it sends its answer and confirmation without waiting
    // for another message, so the recorder holds both.
    auto sealed = run(io, EncryptedTransport::accept(inner, lookup.function()));
    const auto sent = inner->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, Channel::reliable);
    ASSERT_EQ(sent[0].bytes.size(), 18u);
    EXPECT_EQ(sent[0].bytes[0], 0x50);
    EXPECT_EQ(sent[0].bytes[1], 2);
    EXPECT_EQ(sent[1].channel, Channel::reliable);
    EXPECT_EQ(sent[1].bytes.size(), 30u); // the sealed two-byte confirmation

    // The dialler's hello: tag, kind, 16 random bytes, the identifier's 16-byte form.
    auto dialInner = std::make_shared<RecordingTransport>();
    // No answer will ever arrive on this recorder, so the dial is spawned and given one short
    // slice to send its hello instead of being run to its end.
    auto dialing =
        asio::co_spawn(io, EncryptedTransport::dial(dialInner, kPairingKey, kPhone), asio::use_future);
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    ASSERT_EQ(dialInner->sent().size(), 1u);
    const Bytes h = dialInner->sent()[0].bytes;
    ASSERT_EQ(h.size(), 34u);
    EXPECT_EQ(h[0], 0x50);
    EXPECT_EQ(h[1], 1);
    const auto id = PairingKeys::encode(kPhone);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), h.begin() + 18));
    // Aborting the inbound queue ends the dial's wait for an answer, and the failure then surfaces
    // through the future.
    dialInner->inbound.abort();
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    EXPECT_THROW(dialing.get(), TransportError);
}

TEST(EncryptedTransportTest, GarbledOrUnknownHellosAreRefusedWithoutAWord) {
    struct Case {
        const char* name;
        Bytes hello;
        bool known;
        SecureLinkError::Case expected;
    };
    // Each garbled hello departs from a good one in a single respect while the phone stays known,
    // so the refusal comes from the form alone. The last hello is well formed and fails for want
    // of a key.
    const std::vector<Case> cases{
        {"33 bytes", hello(33), true, SecureLinkError::Case::handshakeGarbled},
        {"35 bytes", hello(35), true, SecureLinkError::Case::handshakeGarbled},
        {"wrong tag", hello(34, 0x51), true, SecureLinkError::Case::handshakeGarbled},
        {"answer kind", hello(34, 0x50, 2), true, SecureLinkError::Case::handshakeGarbled},
        {"unknown phone", hello(), false, SecureLinkError::Case::unknownPeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto inner = std::make_shared<RecordingTransport>();
        inner->inbound.push(Datagram(Channel::reliable, c.hello));
        Lookup lookup;
        if (!c.known) lookup.answer.reset();
        try {
            run(io, EncryptedTransport::accept(inner, lookup.function()));
            ADD_FAILURE() << "accepted";
        } catch (const SecureLinkError& e) {
            EXPECT_EQ(e.kind(), c.expected);
        }
        EXPECT_TRUE(inner->events().empty()); // nothing sent, inner link left open
        // The form is checked before the key is asked for, so a garbled hello costs no lookup and
        // a well-formed one costs one.
        EXPECT_EQ(lookup.calls, c.known ? 0 : 1);
    }
}

TEST(EncryptedTransportTest, DifferentKeysFailTheDialAndCorruptTheAcceptorsReliableLane) {
    asio::io_context io;
    auto pair = LoopbackTransport::makePair();
    Lookup lookup;
    std::exception_ptr dialError;
    // The two ends notice the mismatch at different times: the dial fails during the handshake,
    // while the acceptor finishes its side and meets the wrong key with the first box it receives.
    auto sealed = handshake(io, pair, kOtherKey, lookup, &dialError);
    ASSERT_TRUE(dialError);
    try {
        std::rethrow_exception(dialError);
    } catch (const SecureLinkError& e) {
        EXPECT_EQ(e.kind(), SecureLinkError::Case::keyMismatch);
    }
    ASSERT_TRUE(sealed.acceptor);
    // What the mismatched phone seals next does not open: the link is torn down.
    EncryptedTransport wrong(pair.a, kOtherKey, NonceGuard::Side::dialling);
    run(io, wrong.sendDatagram(Datagram(Channel::reliable, {1})));
    EXPECT_THROW(run(io, sealed.acceptor->receive()), SecureLinkError);
    EXPECT_THROW(run(io, pair.b->receive()), TransportError); // aborted
}

// One accepting end over a recorder, plus a dialling end with the same key to make boxes for it.
// The sides must differ, since each accepts boxes from the other's half of the nonces.
struct SealedOverRecorder : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingTransport> inner = std::make_shared<RecordingTransport>();
    EncryptedTransport sealed{inner, kPairingKey, NonceGuard::Side::accepting};
    // Writes to a recorder of its own, so its boxes reach sealed only when a test pushes them into
    // inner; a test can thus repeat or withhold them.
    EncryptedTransport peer{std::make_shared<RecordingTransport>(), kPairingKey, NonceGuard::Side::dialling};

    Bytes boxFromPeer(Channel channel, Bytes bytes) {
        auto recorder = std::static_pointer_cast<RecordingTransport>(peer.inner());
        run(io, peer.sendDatagram(Datagram(channel, std::move(bytes))));
        return recorder->sent().back().bytes;
    }
};

TEST_F(SealedOverRecorder, BoxesAreFreshAndTwentyEightBytesLonger) {
    run(io, sealed.sendDatagram(Datagram(Channel::unreliable, {})));
    run(io, sealed.sendDatagram(Datagram(Channel::unreliable, {5, 5})));
    run(io, sealed.sendDatagram(Datagram(Channel::unreliable, {5, 5})));
    const auto sent = inner->sent();
    EXPECT_EQ(sent[0].bytes.size(), 28u);
    EXPECT_EQ(sent[1].bytes.size(), 30u);
    EXPECT_NE(sent[1].bytes, sent[2].bytes);
    EXPECT_EQ(sent[1].channel, Channel::unreliable);
}

TEST_F(SealedOverRecorder, UnreliableBoxesThatDoNotOpenOrRepeatAreDroppedSilently) {
    const Bytes good = boxFromPeer(Channel::unreliable, {1});
    const Bytes later = boxFromPeer(Channel::unreliable, {2});
    run(io, sealed.sendDatagram(Datagram(Channel::unreliable, {3})));
    // Sealed under the same key, so the key alone would not rule it out when it comes back; its
    // nonce lies in the accepting half, where the peer's boxes do not belong.
    const Bytes ours = inner->sent().back().bytes;
    // One byte short of the smallest box, the 28 bytes that an empty datagram takes.
    inner->inbound.push(Datagram(Channel::unreliable, Bytes(27, 0)));
    inner->inbound.push(Datagram(Channel::unreliable, good));
    inner->inbound.push(Datagram(Channel::unreliable, good)); // replayed
    inner->inbound.push(Datagram(Channel::unreliable, ours)); // reflected
    inner->inbound.push(Datagram(Channel::unreliable, later));
    // The first receive passes over the short box and returns {1}; the second passes over the
    // repeat and the reflected box and returns {2}.
    EXPECT_EQ(run(io, sealed.receive()), Datagram(Channel::unreliable, {1}));
    EXPECT_EQ(run(io, sealed.receive()), Datagram(Channel::unreliable, {2}));
    EXPECT_EQ(inner->events().size(), 1u); // only our own send; the link is not aborted
}

TEST_F(SealedOverRecorder, AReliableBoxThatDoesNotOpenOrRepeatsTearsTheLinkDown) {
    const Bytes good = boxFromPeer(Channel::reliable, {1});
    struct Case {
        const char* name;
        std::vector<Bytes> inbound;
    };
    for (const auto& c : {Case{"too short", {Bytes(27, 0)}}, Case{"replayed", {good, good}}}) {
        SCOPED_TRACE(c.name);
        // Each case tears its link down, so it gets a recorder and a transport of its own in place
        // of the fixture's.
        auto inner = std::make_shared<RecordingTransport>();
        EncryptedTransport sealed(inner, kPairingKey, NonceGuard::Side::accepting);
        for (const auto& b : c.inbound)
            inner->inbound.push(Datagram(Channel::reliable, b));
        // In the replayed case the first copy is a good box and must open; the failure belongs to
        // the second copy.
        if (c.inbound.size() == 2) EXPECT_EQ(run(io, sealed.receive()), Datagram(Channel::reliable, {1}));
        try {
            run(io, sealed.receive());
            ADD_FAILURE() << "received";
        } catch (const SecureLinkError& e) {
            EXPECT_EQ(e.kind(), SecureLinkError::Case::reliableStreamCorrupted);
        }
        ASSERT_FALSE(inner->events().empty());
        EXPECT_EQ(inner->events().back().what, "abort");
    }
}

} // namespace
} // namespace velto
