/*
 * Exercises the datagram stream's listener and dialler over loopback, with pre-shared keys and
 * plain: which dials succeed, how refused or unanswered ones end, which ports the sockets get and
 * how packets are marked. The fixture's listen starts a listener, dial connects to it and
 * nextAccepted hands over the connection made at the listening side. Bare UDP sockets stand in
 * where the other side must stay silent. The sockets in a test share one io_context, so a dial and
 * the listener it talks to advance together while the test drives it.
 */
#include "net/StreamChannel.h"

#include "AsyncTestSupport.h"
#include "ChannelFixture.h"
#include "StalledPeers.h"
#include "net/NetError.h"
#include "net/SecureLinkError.h"
#include "net/WithDeadline.h"
#include "tests/support/BoundSocket.h"
#include "tests/support/CapturingLogSink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using test::runAsync;
using test::testLinkKey;

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct StreamFixture : test::ChannelFixture<StreamListener, StreamConnection, udp> {};

TEST_F(StreamFixture, EitherOfTwoKeysDialsAndCarriesDatagramsBothWays) {
    const auto a = testLinkKey(1), b = testLinkKey(2);
    listen(TLSParameters::stream({a, b}, false));
    // The listener holds both keys throughout; the identity it reports shows which one this dial
    // used.
    for (const auto& key : {a, b}) {
        auto client = dial(TLSParameters::stream(key, false));
        auto server = nextAccepted();
        ASSERT_TRUE(server);
        EXPECT_TRUE(server->isSecured());
        EXPECT_EQ(server->pskIdentity(), key.stream.identity);
        runAsync(io, client->send({1, 2, 3}));
        EXPECT_EQ(runAsync(io, server->receive()), (Bytes{1, 2, 3}));
        // The largest allowed payload must arrive whole; OversizedDatagramsAreRefused tries one
        // byte more.
        const Bytes largest(StreamConnection::kMaximumPayload, 7);
        runAsync(io, server->send(largest));
        EXPECT_EQ(runAsync(io, client->receive()), largest);
        // close_notify ends the far side's receiving.
        client->cancel();
        EXPECT_THROW(runAsync(io, server->receive()), NetError);
        EXPECT_THROW(runAsync(io, client->receive()), NetError);
    }
}

TEST_F(StreamFixture, RefusedDialsMapToTheirErrors) {
    const auto a = testLinkKey(1);
    auto wrongBytes = a;
    // Keeps the identity of a and changes the key bytes alone, so the listener finds the peer but
    // the handshake cannot complete.
    wrongBytes.stream.key = SecretBytes(32, 0xEE);
    listen(TLSParameters::stream(a, false));
    try {
        dial(TLSParameters::stream(testLinkKey(3), false));
        ADD_FAILURE() << "unknown identity got through";
    } catch (const SecureLinkError& e) {
        EXPECT_EQ(e.kind(), SecureLinkError::Case::unknownPeer);
    }
    // A wrong key under a known identity is never refused: only the deadline ends it.
    try {
        dial(TLSParameters::stream(wrongBytes, false), std::chrono::milliseconds(300));
        ADD_FAILURE() << "wrong key got through";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::timedOut);
    }
    EXPECT_TRUE(accepted.empty());
}

TEST_F(StreamFixture, DialGivesUpAtItsDeadlineWhenNobodyAnswers) {
    listen(TLSParameters::stream(testLinkKey(1), false));
    // Read before the listener goes. The dial then aims at a port where nothing listens, and must
    // still report timedOut rather than some other socket error.
    const auto port = listener->port();
    listener.reset();
    test::runFor(io, std::chrono::milliseconds(20));
    try {
        runAsync(io, StreamConnection::dial(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port},
                                            TLSParameters::stream(testLinkKey(1), false),
                                            std::chrono::milliseconds(250)));
        ADD_FAILURE() << "dial succeeded";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::timedOut);
    }
}

// Only peers that answered the cookie take slots: an address gets its share, and when every slot is taken
// the oldest stalled handshake makes room for the phone's.
TEST_F(StreamFixture, StalledHandshakesAreCappedPerAddressAndTheOldestMakesRoom) {
    test::ScopedLogCapture logs;
    const auto a = testLinkKey(1);
    listen(TLSParameters::stream(a, false), HandshakeLimits{std::chrono::seconds(3), 1, 2});
    const auto second = asio::ip::make_address("127.0.0.2"), third = asio::ip::make_address("127.0.0.3");
    std::vector<std::shared_ptr<udp::socket>> silent;
    for (const auto& from : {second, second, third}) {
        silent.push_back(std::make_shared<udp::socket>(io));
        runAsync(io, test::stallAfterCookie(endpoint(), a, silent.back(), from));
        // Lets the listener deal with this peer before the next one starts, which fixes who is
        // oldest.
        test::runFor(io, std::chrono::milliseconds(20));
    }
    auto client = dial(TLSParameters::stream(a, false));
    EXPECT_TRUE(nextAccepted());
    EXPECT_EQ(logs->texts("listener"),
              (std::vector<std::string>{"stream handshake refused: 127.0.0.2 already has 1 in progress",
                                        "stream handshake from 127.0.0.2 evicted: all 2 slots in use, "
                                        "127.0.0.1 is waiting"}));
}

// Another program's sockets that allow reuse hold many ports. On Linux, a socket that allows reuse as well
// can be given one of their ports, and whichever was bound last takes the datagrams sent there: the stream's
// ports, the listener's and a dialled one's alike, are never shared.
TEST_F(StreamFixture, AStreamPortTheSystemPicksIsNeverOneAnotherSocketHolds) {
    std::set<uint16_t> held;
    std::vector<std::unique_ptr<udp::socket>> others;
    for (int i = 0; i < 800; ++i) {
        auto socket = std::make_unique<udp::socket>(io, udp::v4());
        socket->set_option(udp::socket::reuse_address(true));
        socket->bind(kLoopback);
        held.insert(socket->local_endpoint().port());
        // A port stays held just as long as its socket lives, so the sockets are kept for the
        // whole test.
        others.push_back(std::move(socket));
    }
    // Both ends ask for reuse, as the dialler's and the listener's parameters do.
    auto plain = ChannelParameters::plainUdp();
    plain.allowLocalEndpointReuse = true;
    // A clash is a matter of chance, hence the many rounds. With Linux's default range of 28,232
    // ports, 800 held ones would be hit by nearly 3% of blind picks, or about 57 times in these
    // 2,000 picks.
    for (int i = 0; i < 1000; ++i) {
        listen(plain);
        EXPECT_FALSE(held.contains(listener->port())) << "listener on " << listener->port();
        auto client = dial(plain);
        EXPECT_FALSE(held.contains(client->localEndpoint().port()))
            << "dialled from " << client->localEndpoint();
        client->forceCancel();
        listener->stop();
    }

    // A port of the listener's own choosing is still taken with reuse, so that it can be bound again at once.
    const auto a = testLinkKey(1);
    listen(TLSParameters::stream(a, false));
    const uint16_t chosen = listener->port();
    listener->stop();
    test::runFor(io, std::chrono::milliseconds(20));
    listener = StreamListener::make(io.get_executor(), udp::endpoint(kLoopback.address(), chosen),
                                    TLSParameters::stream(a, false), {});
    // Looks up the listener's descriptor by its bound address, to ask the system itself whether
    // the option is set.
    const int fd = test::findBoundSocket(SOCK_DGRAM, kLoopback.address(), chosen);
    ASSERT_GE(fd, 0);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 1);
}

TEST_F(StreamFixture, OversizedDatagramsAreRefused) {
    listen(ChannelParameters::plainUdp());
    auto client = dial(ChannelParameters::plainUdp());
    try {
        runAsync(io, client->send(Bytes(StreamConnection::kMaximumPayload + 1)));
        ADD_FAILURE() << "sent";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::connectionFailed);
    }
}

TEST_F(StreamFixture, PlainLoopbackMakesAConnectionPerPeerFromItsFirstDatagram) {
    listen(ChannelParameters::plainUdp());
    auto first = dial(ChannelParameters::plainUdp());
    auto second = dial(ChannelParameters::plainUdp());
    runAsync(io, first->send({1}));
    runAsync(io, second->send({2}));
    // This datagram comes from a known peer, so it must join the first connection instead of
    // making another: a gets {1} and {3}, b gets {2}.
    runAsync(io, first->send({3}));
    auto a = nextAccepted();
    auto b = nextAccepted();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->isSecured());
    EXPECT_EQ(runAsync(io, a->receive()), Bytes{1});
    EXPECT_EQ(runAsync(io, a->receive()), Bytes{3});
    EXPECT_EQ(runAsync(io, b->receive()), Bytes{2});
    runAsync(io, b->send({4}));
    EXPECT_EQ(runAsync(io, second->receive()), Bytes{4});
    // Stopping the listener leaves its links working.
    listener->stop();
    runAsync(io, first->send({5}));
    EXPECT_EQ(runAsync(io, a->receive()), Bytes{5});
}

// make itself has to throw, so the caller gets no listener to start.
TEST_F(StreamFixture, SecuredListenerWithoutKeysIsRefused) {
    EXPECT_THROW(StreamListener::make(io.get_executor(), kLoopback,
                                      TLSParameters::stream(std::vector<LinkKey>{}, false)),
                 NetError);
}

// The traffic class of the next datagram waiting on a plain socket, or -1.
int readTrafficClass(int fd) {
    char data[2048];
    // The kernel writes cmsghdr structures here and the CMSG macros read them in place, hence the
    // alignment.
    alignas(cmsghdr) char control[256];
    iovec iov{data, sizeof data};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // Goes in as the buffer's size and comes back as the bytes used, which bounds the walk below.
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, 0) < 0) return -1;
    // The class is one byte, 0 to 255, so -1 cannot be mistaken for a value.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return int(*CMSG_DATA(c));
    return -1;
}

asio::awaitable<int> trafficClassOfFirstDatagram(std::shared_ptr<udp::socket> socket) {
    // Waits for readability without reading, because the datagram must be left for recvmsg, which
    // also returns the control data.
    co_await socket->async_wait(udp::socket::wait_read, asio::use_awaitable);
    co_return readTrafficClass(socket->native_handle());
}

TEST_F(StreamFixture, SecuredStreamTrafficIsMarkedExpeditedForwarding) {
    auto receiver = std::make_shared<udp::socket>(io, kLoopback);
    const int on = 1;
    // Without this option the kernel attaches no traffic class and readTrafficClass returns -1.
    ASSERT_EQ(::setsockopt(receiver->native_handle(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    auto tos = asio::co_spawn(io, trafficClassOfFirstDatagram(receiver), asio::use_future);
    // The receiver does not answer, so this dial runs into its 200 ms deadline; its first
    // handshake datagram is all the test needs.
    auto dialing = asio::co_spawn(io,
                                  StreamConnection::dial(io.get_executor(), receiver->local_endpoint(),
                                                         TLSParameters::stream(testLinkKey(1), false),
                                                         std::chrono::milliseconds(200)),
                                  asio::use_future);
    // Polls because tos.get() would block the thread that has to run the context.
    for (int i = 0; i < 200 && tos.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        test::runFor(io, std::chrono::milliseconds(5));
    // Expedited forwarding is code point 46, held in the upper six bits of the byte: 46 x 4 = 184
    // = 0xB8.
    EXPECT_EQ(tos.get(), 0xB8);
    for (int i = 0; i < 200 && dialing.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        test::runFor(io, std::chrono::milliseconds(5));
    EXPECT_THROW(dialing.get(), NetError);
}

} // namespace
} // namespace velto

namespace velto {
namespace {

TEST(StreamDialCancelTest, AnOuterDeadlineEndsAStalledHandshakeAtOnce) {
    asio::io_context io;
    // Bound but not read: the system accepts the handshake datagrams and nothing replies.
    udp::socket silent(io, kLoopback);
    auto dial = [&] {
        return StreamConnection::dial(io.get_executor(), silent.local_endpoint(),
                                      TLSParameters::stream(testLinkKey(1), false), std::chrono::seconds(30));
    };
    const auto start = std::chrono::steady_clock::now();
    try {
        runAsync(io, withDeadline(std::chrono::milliseconds(100), dial));
        ADD_FAILURE() << "dialled";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::timedOut);
    }
    // Both deadlines report timedOut, so the kind alone does not show which one fired. Ending well
    // before the dial's own 30 s shows it was the outer 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
} // namespace velto
