/*
 * Tests DTLS sessions entirely in memory: datagrams taken from one side's outbound queue are
 * handed to the other side's ingest, with no socket or timer involved. A client session exists
 * from the start, while a server session comes only from a listen call that accepts a hello
 * carrying a valid cookie. Handshake has to be called again after datagrams are ingested for a
 * side to move on, and whatever it produces must be taken and delivered by the test.
 */
#include "net/DtlsSession.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

LinkKey linkKey(uint8_t seed) { // distinct identities per seed
    LinkKey k;
    k.control = {"velto-c" + std::to_string(seed), SecretBytes(32, seed)};
    // The offset keeps the two channels' keys apart: seed 1 fills the control key with 1 and the
    // stream key with 101. The cast wraps from seed 156 on, where 256 becomes 0.
    k.stream = {"velto-s" + std::to_string(seed), SecretBytes(32, uint8_t(seed + 100))};
    return k;
}

// Runs a cookie exchange and handshake entirely in memory.
struct Pair {
    // The contexts are declared before the sessions, so they are built first and destroyed last;
    // the constructor relies on this when it makes the client from clientContext.
    std::shared_ptr<SecureContext> serverContext;
    std::shared_ptr<SecureContext> clientContext;
    std::unique_ptr<DtlsSession> server;
    std::unique_ptr<DtlsSession> client;

    Pair(const std::vector<LinkKey>& accepted, const LinkKey& offered)
        : serverContext(SecureContext::make(TLSParameters::stream(accepted, false), SecureRole::server))
        , clientContext(SecureContext::make(TLSParameters::stream(offered, false), SecureRole::client))
        , client(DtlsSession::client(clientContext)) {}

    // Returns the state of both sides after at most `rounds` exchanges.
    std::pair<DtlsSession::Progress, DtlsSession::Progress> run(int rounds = 20) {
        // The first call makes the client produce its hello, giving the loop something to deliver.
        auto c = client->handshake();
        auto s = DtlsSession::Progress::inProgress;
        for (int i = 0; i < rounds; ++i) {
            for (auto& d : client->takeOutbound()) {
                if (!server) {
                    std::vector<Bytes> reply;
                    // Until a session exists, each client datagram goes to listen, and its
                    // replies, such as the cookie request, go back to the client. The hello that
                    // is accepted is not ingested again; later datagrams go to the new session.
                    server = DtlsSession::listen(serverContext, "peer", d, reply);
                    for (auto& r : reply)
                        client->ingest(std::move(r));
                } else {
                    server->ingest(std::move(d));
                }
            }
            if (server) {
                s = server->handshake();
                // Outbound datagrams are taken even when the handshake has just failed, so that
                // the alert still reaches the client.
                for (auto& d : server->takeOutbound())
                    client->ingest(std::move(d));
            }
            c = client->handshake();
            // One side can finish a flight before the other, so the loop ends only when neither is
            // in progress. A server that was never created keeps counting as in progress until the
            // rounds run out.
            if (c != DtlsSession::Progress::inProgress && s != DtlsSession::Progress::inProgress) break;
        }
        return {c, s};
    }
};

TEST(DtlsSessionTest, EitherOfTwoKeysCompletesAndCarriesRecordsBothWays) {
    for (uint8_t which : {uint8_t(1), uint8_t(2)}) {
        Pair p({linkKey(1), linkKey(2)}, linkKey(which));
        auto [c, s] = p.run();
        ASSERT_EQ(c, DtlsSession::Progress::established) << p.client->failure();
        ASSERT_EQ(s, DtlsSession::Progress::established) << p.server->failure();
        EXPECT_EQ(p.server->identity(), linkKey(which).stream.identity);

        ASSERT_TRUE(p.client->write(Bytes{1, 2, 3}));
        for (auto& d : p.client->takeOutbound())
            p.server->ingest(std::move(d));
        std::vector<Bytes> got;
        ASSERT_TRUE(p.server->read(got));
        EXPECT_EQ(got, (std::vector<Bytes>{{1, 2, 3}}));

        // The closing message has to be carried over like any other datagram; only then does the
        // client's read report the end.
        p.server->shutdown();
        for (auto& d : p.server->takeOutbound())
            p.client->ingest(std::move(d));
        got.clear();
        EXPECT_FALSE(p.client->read(got));
        EXPECT_TRUE(p.client->peerClosed());
    }
}

TEST(DtlsSessionTest, HelloWithoutCookieOnlyGetsAVerifyRequest) {
    auto server = SecureContext::make(TLSParameters::stream(linkKey(1), false), SecureRole::server);
    auto client = DtlsSession::client(
        SecureContext::make(TLSParameters::stream(linkKey(1), false), SecureRole::client));
    client->handshake();
    auto hello = client->takeOutbound();
    ASSERT_EQ(hello.size(), 1u);
    std::vector<Bytes> reply;
    EXPECT_EQ(DtlsSession::listen(server, "peer", hello[0], reply), nullptr);
    EXPECT_EQ(reply.size(), 1u);
    // The same cookie from another address is refused.
    client->ingest(reply[0]);
    client->handshake();
    auto second = client->takeOutbound();
    ASSERT_EQ(second.size(), 1u);
    reply.clear();
    EXPECT_EQ(DtlsSession::listen(server, "elsewhere", second[0], reply), nullptr);
    reply.clear();
    // The same hello succeeds from the address the cookie was made for, even after its refusal
    // from another one: the failed try does not use the cookie up.
    EXPECT_NE(DtlsSession::listen(server, "peer", second[0], reply), nullptr);
    // Garbage is not a hello.
    reply.clear();
    EXPECT_EQ(DtlsSession::listen(server, "peer", Bytes{1, 2, 3}, reply), nullptr);
    EXPECT_TRUE(reply.empty());
}

TEST(DtlsSessionTest, UnknownIdentityIsRefusedWithTheAlert) {
    Pair p({linkKey(1)}, linkKey(3));
    auto [c, s] = p.run();
    EXPECT_EQ(s, DtlsSession::Progress::failed);
    EXPECT_EQ(c, DtlsSession::Progress::failed);
    EXPECT_EQ(p.client->receivedAlert(), SecureContext::kUnknownPskIdentityAlert);
}

TEST(DtlsSessionTest, WrongKeyUnderAKnownIdentityNeverCompletes) {
    LinkKey wrong = linkKey(1);
    wrong.stream.key = SecretBytes(32, 0xEE);
    Pair p({linkKey(1)}, wrong);
    auto [c, s] = p.run();
    // The check is only that neither side is established, not that both failed: DTLS may silently
    // drop records that do not authenticate, which leaves a side waiting.
    EXPECT_NE(c, DtlsSession::Progress::established);
    EXPECT_NE(s, DtlsSession::Progress::established);
}

TEST(DtlsSessionTest, RetransmissionStartsAtOneHundredMilliseconds) {
    auto client = DtlsSession::client(
        SecureContext::make(TLSParameters::stream(linkKey(1), false), SecureRole::client));
    client->handshake();
    auto delay = client->retransmitDelay();
    ASSERT_TRUE(delay);
    // Nothing answers the hello, so its timer is running. The delay is the time left, hence a
    // range: the lower bound allows up to 50 ms to have passed since the hello.
    EXPECT_LE(*delay, std::chrono::milliseconds(100));
    EXPECT_GT(*delay, std::chrono::milliseconds(50));
}

} // namespace
} // namespace velto
