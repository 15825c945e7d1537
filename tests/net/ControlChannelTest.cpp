#include "net/ControlChannel.h"

#include "AsyncTestSupport.h"
#include "ChannelFixture.h"
#include "StalledPeers.h"
#include "net/NetError.h"
#include "net/SecureLinkError.h"
#include "net/WithDeadline.h"
#include "tests/support/CapturingLogSink.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <functional>
#include <openssl/ssl.h>
#include <set>

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using test::runAsync;
using test::testLinkKey;

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct ControlFixture : test::ChannelFixture<ControlListener, ControlConnection, tcp> {
    Bytes receiveExactly(ControlConnection& c, std::size_t n) {
        Bytes all;
        while (all.size() < n) {
            auto chunk = runAsync(io, c.receive(n - all.size()));
            if (chunk.empty()) break;
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        return all;
    }
};

TEST_F(ControlFixture, EitherOfTwoKeysDialsAndCarriesBytesBothWays) {
    const auto a = testLinkKey(1), b = testLinkKey(2);
    listen(TLSParameters::control({a, b}, false));
    for (const auto& key : {a, b}) {
        auto client = dial(TLSParameters::control(key, false));
        auto server = nextAccepted();
        ASSERT_TRUE(server);
        EXPECT_TRUE(client->isSecured());
        EXPECT_EQ(server->pskIdentity(), key.control.identity);
        EXPECT_EQ(client->pskIdentity(), key.control.identity);
        runAsync(io, client->send({1, 2, 3}));
        EXPECT_EQ(receiveExactly(*server, 3), (Bytes{1, 2, 3}));
        runAsync(io, server->send({9}));
        EXPECT_EQ(receiveExactly(*client, 1), (Bytes{9}));
        client->cancel();
        // An orderly end reads as the end of the stream.
        EXPECT_TRUE(runAsync(io, server->receive(16)).empty());
    }
}

TEST_F(ControlFixture, AStreamKeyNeverCompletesAControlHandshake) {
    const auto a = testLinkKey(1);
    listen(TLSParameters::control(a, false));
    // The stream key offered on the control channel: its identity is unknown here.
    auto parameters = TLSParameters::control(a, false);
    parameters.psks = {a.stream};
    EXPECT_THROW(dial(parameters), SecureLinkError);
}

TEST_F(ControlFixture, RefusedDialsMapToTheirErrors) {
    const auto a = testLinkKey(1);
    auto wrongBytes = a;
    wrongBytes.control.key = SecretBytes(32, 0xEE);
    listen(TLSParameters::control(a, false));
    struct Case {
        const char* name;
        LinkKey key;
        bool unknownPeer;
    };
    for (const auto& c :
         {Case{"unknown identity", testLinkKey(3), true}, Case{"wrong key", wrongBytes, false}}) {
        SCOPED_TRACE(c.name);
        try {
            dial(TLSParameters::control(c.key, false));
            ADD_FAILURE() << "dial succeeded";
        } catch (const SecureLinkError& e) {
            EXPECT_TRUE(c.unknownPeer);
            EXPECT_EQ(e.kind(), SecureLinkError::Case::unknownPeer);
        } catch (const NetError& e) {
            EXPECT_FALSE(c.unknownPeer);
            EXPECT_EQ(e.kind(), NetError::Case::handshakeFailed) << e.description();
        }
    }
    test::runFor(io, std::chrono::milliseconds(50));
    EXPECT_TRUE(accepted.empty());
}

TEST_F(ControlFixture, ClosedPortFailsTheDialAtOnce) {
    listen(ChannelParameters::plainTcp());
    const auto port = listener->port();
    listener->stop();
    listener.reset();
    test::runFor(io, std::chrono::milliseconds(20));
    try {
        runAsync(io, ControlConnection::dial(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port},
                                             ChannelParameters::plainTcp(), std::chrono::seconds(5)));
        ADD_FAILURE() << "dial succeeded";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::handshakeFailed);
    }
}

// Clients that OpenSSL's ordinary client would not be: TLS 1.2 only, or 1.3-capable but with the key offered
// only in TLS 1.2 fashion (as some platform stacks do).
enum class OldClient { tls12Only, keyOnlyForTls12 };

asio::awaitable<std::string> dialOld(tcp::endpoint endpoint, LinkKey key, OldClient kind) {
    auto executor = co_await asio::this_coro::executor;
    auto context = SecureContext::make(TLSParameters::control(key, false), SecureRole::client);
    SSL* ssl = context->newConnection();
    if (kind == OldClient::tls12Only) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    if (kind == OldClient::keyOnlyForTls12) {
        // The first call builds the 1.3 hello: offer nothing there.
        static int calls;
        calls = 0;
        static std::string identity;
        static SecretBytes secret;
        identity = key.control.identity;
        secret = key.control.key;
        SSL_set_psk_client_callback(
            ssl,
            [](SSL*, const char*, char* id, unsigned maxId, unsigned char* psk, unsigned maxPsk) -> unsigned {
                if (calls++ == 0) return 0;
                if (identity.size() + 1 > maxId || secret.size() > maxPsk) return 0;
                std::memcpy(id, identity.c_str(), identity.size() + 1);
                std::memcpy(psk, secret.data(), secret.size());
                return unsigned(secret.size());
            });
    }
    asio::ssl::stream<tcp::socket> stream(tcp::socket(executor), ssl);
    co_await stream.next_layer().async_connect(endpoint, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return std::string(SSL_get_version(stream.native_handle()));
}

// Each link refused for a key the listener does not hold is told to its owner, however the key was offered
// (a pairing code that did not match makes such a key); links that get in are not.
TEST_F(ControlFixture, ClientsOfferingOnlyTls12StylePskGetThrough) {
    const auto a = testLinkKey(1);
    auto parameters = TLSParameters::control(a, false);
    auto unknown = std::make_shared<std::atomic<int>>(0);
    parameters.unknownKey = std::make_shared<const std::function<void()>>([unknown] { ++*unknown; });
    listen(parameters);
    for (auto kind : {OldClient::tls12Only, OldClient::keyOnlyForTls12}) {
        EXPECT_EQ(runAsync(io, dialOld(endpoint(), a, kind)), "TLSv1.2");
        auto server = nextAccepted();
        ASSERT_TRUE(server);
        EXPECT_EQ(server->pskIdentity(), a.control.identity);
    }
    dial(TLSParameters::control(a, false));
    EXPECT_TRUE(nextAccepted());
    EXPECT_EQ(*unknown, 0);
    // A TLS 1.2-only client with an unknown identity still hears the unknown-identity alert.
    EXPECT_THROW(runAsync(io, dialOld(endpoint(), testLinkKey(4), OldClient::tls12Only)),
                 boost::system::system_error);
    EXPECT_ANY_THROW(dial(TLSParameters::control(testLinkKey(3), false)));
    EXPECT_EQ(*unknown, 2);
}

// While the paired phones' keys are withheld (not read yet), a key the listener does not hold may be a paired
// phone's: it is never told its key is unknown, however it offers it, and a key the listener holds gets in.
// Each link turned away so is told to the listener's owner.
TEST_F(ControlFixture, WithheldKeysNeverTellAPhoneItsKeyIsUnknown) {
    const auto a = testLinkKey(1);
    auto withheld = TLSParameters::control(a, false);
    withheld.keysWithheld = true;
    auto turnedAway = std::make_shared<std::atomic<int>>(0);
    withheld.turnedAway = std::make_shared<const std::function<void()>>([turnedAway] { ++*turnedAway; });
    listen(withheld);
    try {
        dial(TLSParameters::control(testLinkKey(3), false));
        ADD_FAILURE() << "dial succeeded";
    } catch (const SecureLinkError& e) {
        ADD_FAILURE() << "told " << e.description();
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::handshakeFailed) << e.description();
    }
    try {
        runAsync(io, dialOld(endpoint(), testLinkKey(4), OldClient::tls12Only));
        ADD_FAILURE() << "dial succeeded";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().message().find("unknown psk identity"), std::string::npos) << e.code().message();
    }
    dial(TLSParameters::control(a, false));
    EXPECT_TRUE(nextAccepted());
    EXPECT_EQ(*turnedAway, 2);
}

// An address gets a few handshake slots; when all are taken the oldest handshake makes room, so a phone gets
// in however many silent peers there are; the rest are dropped at the deadline. Refusals and evictions are
// logged once for a burst.
TEST_F(ControlFixture, SilentPeersAreCappedPerAddressEvictedWhenFullAndDroppedAtTheDeadline) {
    using test::SilentPeer;
    test::ScopedLogCapture logs;
    const auto a = testLinkKey(1);
    listen(TLSParameters::control(a, false), HandshakeLimits{std::chrono::seconds(2), 2, 3});
    const auto second = asio::ip::make_address("127.0.0.2"), third = asio::ip::make_address("127.0.0.3");
    auto silent = [&](asio::ip::address from) {
        auto held = asio::co_spawn(io, test::connectAndWait(endpoint(), std::chrono::seconds(5), from),
                                   asio::use_future);
        test::runFor(io, std::chrono::milliseconds(30));
        return held;
    };
    auto oldest = silent(second);
    auto next = silent(second);
    // 127.0.0.2 has its two: a third from there is turned away at once.
    EXPECT_EQ(runAsync(io, test::connectAndWait(endpoint(), std::chrono::milliseconds(300), second)),
              SilentPeer::dropped);
    auto other = silent(third);
    // Every slot is taken; the phone's handshake pushes out the oldest and completes.
    auto client = dial(TLSParameters::control(a, false));
    EXPECT_TRUE(nextAccepted());
    test::runFor(io, std::chrono::milliseconds(50));
    ASSERT_EQ(oldest.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(oldest.get(), SilentPeer::dropped);
    EXPECT_NE(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The others are dropped at the deadline, well before they would stop waiting themselves.
    for (auto* held : {&next, &other}) {
        for (int i = 0; i < 1000 && held->wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
            test::runFor(io, std::chrono::milliseconds(5));
        EXPECT_EQ(held->get(), SilentPeer::dropped);
    }
    EXPECT_EQ(logs->texts("listener"),
              (std::vector<std::string>{"control handshake refused: 127.0.0.2 already has 2 in progress",
                                        "control handshake from 127.0.0.2 evicted: all 3 slots in use, "
                                        "127.0.0.1 is waiting"}));
}

TEST_F(ControlFixture, SecuredListenerWithoutKeysIsRefused) {
    try {
        ControlListener::make(io.get_executor(), kLoopback,
                              TLSParameters::control(std::vector<LinkKey>{}, false));
        ADD_FAILURE() << "listener built";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::listenerFailed);
    }
}

TEST_F(ControlFixture, PlainLoopbackCarriesBytesAndEnds) {
    listen(ChannelParameters::plainTcp());
    auto client = dial(ChannelParameters::plainTcp());
    auto server = nextAccepted();
    ASSERT_TRUE(server);
    EXPECT_FALSE(client->isSecured());
    EXPECT_FALSE(server->pskIdentity());
    runAsync(io, client->send({4, 5}));
    EXPECT_EQ(receiveExactly(*server, 2), (Bytes{4, 5}));
    client->forceCancel();
    EXPECT_TRUE(runAsync(io, server->receive(8)).empty());
    // The cancelled side refuses further use.
    EXPECT_THROW(runAsync(io, client->send({1})), NetError);
    EXPECT_THROW(runAsync(io, client->receive(8)), NetError);
}

asio::awaitable<void> sendTagged(std::shared_ptr<ControlConnection> c, uint8_t tag, std::size_t size) {
    co_await c->send(Bytes(size, tag));
}

TEST_F(ControlFixture, ConcurrentSendsGoOutWholeOneAfterAnother) {
    const auto a = testLinkKey(1);
    listen(TLSParameters::control(a, false));
    auto client = dial(TLSParameters::control(a, false));
    auto server = nextAccepted();
    ASSERT_TRUE(server);
    constexpr std::size_t kSize = 50'000;
    constexpr int kSenders = 12;
    for (int i = 0; i < kSenders; ++i)
        asio::co_spawn(io, sendTagged(client, uint8_t(i), kSize), asio::detached);
    const Bytes all = receiveExactly(*server, kSize * kSenders);
    ASSERT_EQ(all.size(), kSize * kSenders);
    std::set<uint8_t> seen;
    for (std::size_t at = 0; at < all.size(); at += kSize) {
        const uint8_t tag = all[at];
        EXPECT_TRUE(std::all_of(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + kSize),
                                [tag](uint8_t b) { return b == tag; }))
            << "interleaved at " << at;
        seen.insert(tag);
    }
    EXPECT_EQ(seen.size(), std::size_t(kSenders));
}

} // namespace
} // namespace velto

namespace velto {
namespace {

TEST(ControlDialCancelTest, AnOuterDeadlineEndsAStalledHandshakeAtOnce) {
    asio::io_context io;
    // Accepts TCP and never speaks TLS.
    tcp::acceptor silent(io, kLoopback);
    tcp::socket held(io);
    silent.async_accept(held, [](boost::system::error_code) {});
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), silent.local_endpoint().port());
    auto dial = [&] {
        return ControlConnection::dial(io.get_executor(), endpoint,
                                       TLSParameters::control(testLinkKey(1), false),
                                       std::chrono::seconds(30));
    };
    const auto start = std::chrono::steady_clock::now();
    try {
        runAsync(io, withDeadline(std::chrono::milliseconds(100), dial));
        ADD_FAILURE() << "dialled";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::timedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
} // namespace velto
