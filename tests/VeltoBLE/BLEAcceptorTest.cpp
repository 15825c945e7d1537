// Sealing a raw link on the desktop's side within its time limit, and the sealed link that results.

#include "VeltoBLE/BLEAcceptor.h"

#include "VeltoBLE/BLERawLink.h"
#include "net/NetError.h"
#include "net/SecureLinkError.h"
#include "security/PairingKeys.h"
#include "tests/support/LinkChecks.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const IdempotencyKey kPhone{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
const SymmetricKey kKey(Bytes(32, 0x31));

// Two raw links joined as a radio would join them: the phone's (a central's) and the desktop's. The
// desktop's maker records what it was asked to send and how its link ended.
struct RawPair {
    RawPair() {
        auto shared = std::make_shared<Ends>();
        ends = shared;
        BLERawLink::Plumbing toDesk;
        toDesk.sendReliable = [shared](Bytes bytes) -> asio::awaitable<void> {
            if (auto desk = shared->desk.lock()) desk->receiveReliable(bytes);
            co_return;
        };
        toDesk.sendUnreliable = [shared](Bytes bytes) {
            if (auto desk = shared->desk.lock()) desk->receiveUnreliable(std::move(bytes));
        };
        toDesk.end = [](bool) {};
        BLERawLink::Plumbing toPhone;
        toPhone.sendReliable = [shared](Bytes bytes) -> asio::awaitable<void> {
            shared->deskSent.push_back(Datagram(Channel::reliable, bytes));
            if (auto phone = shared->phone.lock()) phone->receiveReliable(bytes);
            co_return;
        };
        toPhone.sendUnreliable = [shared](Bytes bytes) {
            shared->deskSent.push_back(Datagram(Channel::unreliable, bytes));
            if (auto phone = shared->phone.lock()) phone->receiveUnreliable(std::move(bytes));
        };
        toPhone.end = [shared](bool closed) { shared->deskEnds.push_back(closed); };
        phone = std::make_shared<BLERawLink>("Mac", std::move(toDesk));
        desk = std::make_shared<BLERawLink>("iPhone", std::move(toPhone));
        shared->phone = phone;
        shared->desk = desk;
    }
    struct Ends {
        std::weak_ptr<BLERawLink> phone;
        std::weak_ptr<BLERawLink> desk;
        std::vector<Datagram> deskSent;
        std::vector<bool> deskEnds;
    };
    std::shared_ptr<BLERawLink> phone;
    std::shared_ptr<BLERawLink> desk;
    std::shared_ptr<Ends> ends;
};

bool timedOut(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const NetError& e) {
        return e.kind() == NetError::Case::timedOut;
    } catch (...) {
    }
    return false;
}

struct AcceptorBench {
    std::shared_ptr<test::Probe<std::shared_ptr<BLESecureLink>>> accept(std::optional<SymmetricKey> key) {
        auto lookup = [key](IdempotencyKey) -> asio::awaitable<std::optional<SymmetricKey>> {
            co_return key;
        };
        return vt.probe(acceptor.accept(pair.desk, lookup, 8s));
    }

    test::VirtualTime vt;
    std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    BLEAcceptor acceptor{clock};
    RawPair pair;
};

struct AcceptorFixture : ::testing::Test, AcceptorBench {};

TEST_F(AcceptorFixture, ASealedLinkCarriesOnlySealedBytesOnTheSameLanes) {
    auto accepted = accept(kKey);
    auto dialled = vt.probe(EncryptedTransport::dial(pair.phone, kKey, kPhone));
    ASSERT_TRUE(accepted->succeeded());
    ASSERT_TRUE(dialled->succeeded());
    auto link = *accepted->value;
    auto phone = *dialled->value;
    EXPECT_EQ(link->path().medium, LinkMedium::bluetooth);
    EXPECT_EQ(link->path().remoteAddress, "iPhone");

    pair.ends->deskSent.clear();
    const Bytes plain{'p', 'o', 'i', 'n', 't', 'e', 'r'};
    vt.probe(link->sendDatagram(Datagram(Channel::unreliable, plain)));
    vt.probe(link->sendDatagram(Datagram(Channel::reliable, plain)));
    ASSERT_EQ(pair.ends->deskSent.size(), 2u);
    EXPECT_EQ(pair.ends->deskSent[0].channel, Channel::unreliable);
    EXPECT_EQ(pair.ends->deskSent[0].bytes.size(), plain.size() + SealedBox::overhead);
    EXPECT_EQ(pair.ends->deskSent[1].channel, Channel::reliable);
    for (const auto& sent : pair.ends->deskSent)
        EXPECT_EQ(std::search(sent.bytes.begin(), sent.bytes.end(), plain.begin(), plain.end()),
                  sent.bytes.end());
    auto first = vt.probe(phone->receive());
    auto second = vt.probe(phone->receive());
    EXPECT_EQ(*first->value, Datagram(Channel::unreliable, plain));
    EXPECT_EQ(*second->value, Datagram(Channel::reliable, plain));

    vt.probe(link->close());
    EXPECT_EQ(pair.ends->deskEnds, std::vector<bool>{true});
    auto after = vt.probe(link->sendDatagram(Datagram(Channel::reliable, plain)));
    EXPECT_TRUE(test::failsWith(after->error, TransportError::closed()));
}

TEST_F(AcceptorFixture, AFailedSealAbortsTheRawLinkOnceAndPassesTheErrorOn) {
    struct Case {
        const char* name;
        std::optional<Bytes> hello; // none: the central never writes
        std::optional<SymmetricKey> key;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    Bytes goodHello{EncryptedTransport::kTag, EncryptedTransport::kHelloKind};
    goodHello.resize(EncryptedTransport::kHelloSize, 7);
    const std::vector<Case> cases{
        {"silent", std::nullopt, kKey, timedOut},
        {"garbled hello", Bytes{0x50, 1, 2, 3}, kKey,
         [](auto& e) { return test::failsWith(e, SecureLinkError::handshakeGarbled()); }},
        {"unknown phone", goodHello, std::nullopt,
         [](auto& e) { return test::failsWith(e, SecureLinkError::unknownPeer()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptorBench f;
        auto accepted = f.accept(c.key);
        if (c.hello) f.vt.probe(f.pair.phone->sendDatagram(Datagram(Channel::reliable, *c.hello)));
        f.vt.advanceInSteps(8s, 100ms);
        ASSERT_TRUE(accepted->finished);
        EXPECT_TRUE(c.expected(accepted->error));
        EXPECT_EQ(f.pair.ends->deskEnds, std::vector<bool>{false});
    }
}

TEST_F(AcceptorFixture, ABoxThatDoesNotOpenIsSkippedOnTheUnreliableLaneAndEndsTheReliableOne) {
    auto accepted = accept(kKey);
    auto dialled = vt.probe(EncryptedTransport::dial(pair.phone, kKey, kPhone));
    ASSERT_TRUE(accepted->succeeded() && dialled->succeeded());
    auto link = *accepted->value;
    auto phone = *dialled->value;

    vt.probe(pair.phone->sendDatagram(Datagram(Channel::unreliable, Bytes(40, 9))));
    vt.probe(phone->sendDatagram(Datagram(Channel::unreliable, {1})));
    auto skipped = vt.probe(link->receive());
    EXPECT_EQ(*skipped->value, Datagram(Channel::unreliable, {1}));

    vt.probe(pair.phone->sendDatagram(Datagram(Channel::reliable, Bytes(40, 9))));
    auto corrupted = vt.probe(link->receive());
    EXPECT_TRUE(test::failsWith(corrupted->error, SecureLinkError::reliableStreamCorrupted()));
    EXPECT_EQ(pair.ends->deskEnds, std::vector<bool>{false});
}

} // namespace
} // namespace velto
