/*
 * Runs a SocketListener on loopback and checks how it joins a control connection and a stream into
 * one link, and what becomes of halves that are never joined. The listener sends a nonce and its
 * stream port over the control connection, the far end announces that nonce on the stream, and the
 * joined link comes out of nextLink. Far ends are real dialers, bare connections that send chosen
 * bytes, or peers that stall part way. Sockets run in real time on the fixture's io_context, while
 * half-open links age on a VirtualClock that the tests advance.
 */
#include "net/SocketListener.h"

#include "AsyncTestSupport.h"
#include "StalledPeers.h"
#include "VeltoCore/runtime/VirtualClock.h"
#include "net/NetError.h"
#include "net/SocketDialer.h"
#include "net/StreamFramer.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeServiceRegistry.h"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fmt/format.h>

namespace velto {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using test::runAsync;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

struct ListenerFixture : ::testing::Test {
    asio::io_context io;
    VirtualClock clock;
    std::shared_ptr<SocketListener> listener;
    // Holds both ends of a link, the dialer's and the listener's, since dial and nextLink each add
    // theirs.
    std::vector<std::shared_ptr<SocketTransport>> opened;

    ListenerFixture() { clock.drive(io); }

    // Returns once the listener has started, so its ports can be read straight away. A second call
    // replaces the listener, which is why tests that loop over cases tear the previous one down
    // first.
    void listen(BindScope scope, std::unique_ptr<ServiceAdvertiser> advertiser = nullptr) {
        listener = SocketListener::make(io.get_executor(), 0, std::move(scope), false, clock,
                                        std::move(advertiser), "127.0.0.1");
        runAsync(io, listener->start());
    }
    std::shared_ptr<SocketTransport> nextLink() {
        auto link = runAsync(io, listener->links().next());
        // An ended sequence and a null link both come back as nullptr, so callers need only one
        // check.
        if (!link || !*link) return nullptr;
        opened.push_back(*link);
        return *link;
    }
    std::shared_ptr<SocketTransport> dial(NetworkEndpoint endpoint, DialSecurity security) {
        auto link = runAsync(io, SocketDialer::connect(io.get_executor(), clock, std::move(endpoint),
                                                       std::move(security), 10s, false));
        opened.push_back(link);
        return link;
    }
    HostPortEndpoint controlEndpoint() const { return {kLoopback, listener->controlPort()}; }
    asio::ip::tcp::endpoint controlSocket() const { return {kLoopback, listener->controlPort()}; }
    // A phone holding `key` dials, the listener joins its link, and both lanes carry packets.
    void expectAPhoneGetsIn(const LinkKey& key);
    // Tests that loop over cases also call this by hand, so stop can run twice on the same
    // listener. The null check covers a test that never called listen.
    void TearDown() override {
        for (auto& t : opened)
            runAsync(io, t->abort());
        if (listener) listener->stop();
        test::runFor(io, 10ms);
    }
};

// Both lanes carry packets both ways over a link the dialer built and the listener joined.
void exchange(asio::io_context& io, SocketTransport& phone, SocketTransport& mac) {
    // Each datagram is received before the next is sent. receive() serves both lanes, so two
    // datagrams in flight at once could arrive in either order. The payloads all differ, so one
    // cannot pass for another.
    runAsync(io, phone.sendDatagram(Datagram(Channel::reliable, {1, 2, 3})));
    EXPECT_EQ(runAsync(io, mac.receive()), Datagram(Channel::reliable, {1, 2, 3}));
    runAsync(io, mac.sendDatagram(Datagram(Channel::reliable, {4})));
    EXPECT_EQ(runAsync(io, phone.receive()), Datagram(Channel::reliable, {4}));
    runAsync(io, phone.sendDatagram(Datagram(Channel::unreliable, {5, 6})));
    EXPECT_EQ(runAsync(io, mac.receive()), Datagram(Channel::unreliable, {5, 6}));
    runAsync(io, mac.sendDatagram(Datagram(Channel::unreliable, {7})));
    EXPECT_EQ(runAsync(io, phone.receive()), Datagram(Channel::unreliable, {7}));
}

TEST_F(ListenerFixture, ADialerReachesTheListenerAndBothLanesCarryPackets) {
    const auto key = test::testLinkKey(9);
    struct Case {
        const char* name;
        bool secured;
        bool byHost;
    };
    for (const Case c :
         {Case{"pre-shared key, endpoint", true, false}, Case{"pre-shared key, host", true, true},
          Case{"loopback only, endpoint", false, false}}) {
        SCOPED_TRACE(c.name);
        test::ScopedLogCapture logs;
        // Both ends must agree: a keyed listener is dialed with the same key, and a loopback-only
        // one without any.
        listen(c.secured ? BindScope::network(key) : BindScope::loopbackOnly());
        const auto security = c.secured ? DialSecurity::psk(key) : DialSecurity::loopbackOnly();
        std::shared_ptr<SocketTransport> phone;
        if (c.byHost) {
            // Takes the overload with a host name and a port, which the dial helper does not
            // cover, so the link is recorded by hand.
            phone = runAsync(io, SocketDialer::connect(io.get_executor(), clock, "localhost",
                                                       listener->controlPort(), security, 10s, false));
            opened.push_back(phone);
        } else {
            phone = dial(controlEndpoint(), security);
        }
        const auto mac = nextLink();
        ASSERT_TRUE(mac);
        EXPECT_EQ(mac->control()->isSecured(), c.secured);
        EXPECT_EQ(mac->stream()->isSecured(), c.secured);
        if (c.secured) EXPECT_EQ(mac->control()->pskIdentity(), key.control.identity);
        exchange(io, *phone, *mac);
        // The order is fixed, because the dialer cannot announce a stream before it has read the
        // nonce from the control connection.
        EXPECT_EQ(logs->texts("listener"), (std::vector<std::string>{"accept: incoming control connection",
                                                                     "link paired (control arrived first)"}));
        // The exact lines are checked only for a fixed address; a name such as localhost can
        // resolve to more than one.
        if (!c.byHost)
            EXPECT_EQ(logs->texts("dial"),
                      (std::vector<std::string>{
                          "control: connecting over any", "connection preparing", "control: ready",
                          fmt::format("control: nonce received, stream port {}", listener->streamPort()),
                          "connection preparing", "stream: ready, announce sent - transport up"}));
        // Ends this case's links and listener before the next listen replaces the listener. The
        // list is then cleared, so the same links are not aborted again.
        TearDown();
        opened.clear();
    }
}

// A far end of bare connections, so tests put any bytes on the wire.
struct RawPhone {
    std::shared_ptr<ControlConnection> control;
    std::shared_ptr<StreamConnection> stream;
    // Either half may be null, as several tests open only the control connection.
    ~RawPhone() {
        if (control) control->forceCancel();
        if (stream) stream->forceCancel();
    }
};

TEST_F(ListenerFixture, EveryControlConnectionGetsTheNonceAndTheBoundStreamPort) {
    listen(BindScope::loopbackOnly());
    EXPECT_NE(listener->streamPort(), 0);
    std::vector<uint64_t> nonces;
    for (int i = 0; i < 2; ++i) {
        RawPhone phone;
        phone.control =
            runAsync(io, ControlConnection::dial(io.get_executor(), {kLoopback, listener->controlPort()},
                                                 ChannelParameters::plainTcp(), 5s));
        Bytes got;
        // TCP may deliver the 14 bytes in pieces. The limit on turns matters because a connection
        // that has ended returns empty chunks, which would otherwise keep this loop going for
        // ever.
        for (int turn = 0; turn < 50 && got.size() < 14; ++turn) {
            const auto chunk = runAsync(io, phone.control->receive(64));
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
        ASSERT_EQ(got.size(), 14u);
        // The length counts the payload alone, lowest byte first: 8 bytes of nonce and 2 of port
        // make 10, or 0x0A.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x0A, 0, 0, 0}));
        uint64_t nonce = 0;
        for (int b = 0; b < 8; ++b)
            nonce |= uint64_t(got[4 + b]) << (8 * b);
        EXPECT_NE(nonce, 0u);
        nonces.push_back(nonce);
        // The port also comes low byte first: 0xCD, 0xAB reads as 0xCD | 0xAB << 8, which is
        // 0xABCD.
        EXPECT_EQ(got[12] | (got[13] << 8), listener->streamPort());
    }
    EXPECT_NE(nonces[0], nonces[1]);
    // Pins the byte order with fixed numbers, independent of what the listener happened to choose.
    EXPECT_EQ((LinkHandshake{0x0102030405060708, 0xABCD}.encode()),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0xCD, 0xAB}));
}

// Eight bytes are the least that can join. Seven correct bytes are refused, and bytes after the
// eighth are ignored.
TEST_F(ListenerFixture, TheAnnounceDecidesWhetherAStreamJoins) {
    struct Case {
        const char* name;
        std::size_t size;
        bool joins;
    };
    for (const Case c : {Case{"empty", 0, false}, Case{"7 bytes", 7, false}, Case{"8 bytes", 8, true},
                         Case{"12 bytes", 12, true}}) {
        SCOPED_TRACE(c.name);
        test::ScopedLogCapture logs;
        listen(BindScope::loopbackOnly());
        RawPhone phone;
        phone.control =
            runAsync(io, ControlConnection::dial(io.get_executor(), {kLoopback, listener->controlPort()},
                                                 ChannelParameters::plainTcp(), 5s));
        const auto handshake = runAsync(io, SocketDialer::readHandshake(*phone.control));
        phone.stream =
            runAsync(io, StreamConnection::dial(io.get_executor(), {kLoopback, handshake.streamPort},
                                                ChannelParameters::plainUdp(), 5s));
        Bytes announce(c.size, 0xEE);
        // Fills in as much of the nonce as fits, lowest byte first. With 12 bytes, 0 to 7 hold the
        // nonce and 8 to 11 stay 0xEE; with 7, the nonce lacks its highest byte.
        for (std::size_t b = 0; b < std::min<std::size_t>(8, c.size); ++b)
            announce[b] = uint8_t(handshake.nonce >> (8 * b));
        runAsync(io, phone.stream->send(announce));
        if (c.joins) {
            const auto mac = nextLink();
            ASSERT_TRUE(mac);
            // The announce itself is not link data.
            runAsync(io, phone.stream->send({9}));
            EXPECT_EQ(runAsync(io, mac->receive()), Datagram(Channel::unreliable, {9}));
        } else {
            // The refusal is the second line logged, after the one for the control connection, so
            // this waits for two lines or about 200 ms.
            for (int i = 0; i < 100 && logs->texts("listener").size() < 2; ++i)
                test::runFor(io, 2ms);
            EXPECT_EQ(logs->texts("listener"),
                      (std::vector<std::string>{"accept: incoming control connection",
                                                "accept: invalid udp announce - dropping"}));
            // A refused stream costs the control half nothing: it goes on waiting in the table.
            EXPECT_EQ(listener->pending().waitingControls(), 1u);
            EXPECT_EQ(listener->pending().waitingStreams(), 0u);
        }
        TearDown();
        opened.clear();
    }
}

// No later offer is needed: an attacker who leaves the listener full of halves may see to it that none comes.
TEST_F(ListenerFixture, AHalfOpenControlLinkExpiresOnItsOwnAfterTwentySeconds) {
    test::ScopedLogCapture logs;
    listen(BindScope::loopbackOnly());
    // Opens a control connection and reads its handshake, so the listener already holds it as a
    // half when this returns. The nonce is needed for the log line checked at the end.
    auto open = [&] {
        auto c = runAsync(io, ControlConnection::dial(io.get_executor(), {kLoopback, listener->controlPort()},
                                                      ChannelParameters::plainTcp(), 5s));
        const auto handshake = runAsync(io, SocketDialer::readHandshake(*c));
        return std::pair{c, handshake.nonce};
    };
    RawPhone first;
    uint64_t nonce = 0;
    std::tie(first.control, nonce) = open();
    // At an age of exactly 20 s the half is kept; one nanosecond more and it goes.
    clock.advance(20s);
    EXPECT_EQ(listener->pending().waitingControls(), 1u); // not strictly older yet
    clock.advance(1ns);
    EXPECT_EQ(listener->pending().waitingControls(), 0u);
    // An empty read is how the far end learns that its control channel has ended.
    EXPECT_TRUE(runAsync(io, first.control->receive(16)).empty());
    // The log shows only the low 16 bits of the nonce: 0x0102030405060708 would appear as 0x0708,
    // which is 1800.
    EXPECT_EQ(logs->texts("listener").back(),
              fmt::format("expiring half-open control link {}", nonce % 65'536));
}

// Defined outside the class because it calls exchange, which is declared after the fixture.
void ListenerFixture::expectAPhoneGetsIn(const LinkKey& key) {
    const auto phone = dial(controlEndpoint(), DialSecurity::psk(key));
    const auto mac = nextLink();
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(mac);
    exchange(io, *phone, *mac);
}

// A key holder's control half from `from`: TLS done and the nonce read, but no stream will ever announce it.
struct HalfOpenControl {
    // Declared before tls, so the context is destroyed after the connection made from it.
    std::shared_ptr<SecureContext> context;
    std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls;
};

asio::awaitable<HalfOpenControl> halfOpenFrom(asio::ip::tcp::endpoint endpoint, LinkKey key,
                                              asio::ip::address from) {
    HalfOpenControl half{SecureContext::make(TLSParameters::control(key, false), SecureRole::client),
                         nullptr};
    half.tls = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(
        asio::ip::tcp::socket(co_await asio::this_coro::executor), half.context->newConnection());
    auto& socket = half.tls->next_layer();
    // The socket is opened and bound by hand so that the connection comes from the given address,
    // which is what the listener counts halves by. Port 0 leaves the source port to the system.
    socket.open(asio::ip::tcp::v4());
    socket.bind({from, 0});
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    co_await half.tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // Reads the whole handshake frame, a 4-byte length and 10 bytes of payload. That shows the
    // listener has got as far as sending the nonce, and leaves nothing unread that wasDropped
    // could mistake for new data.
    Bytes frame(14);
    co_await asio::async_read(*half.tls, asio::buffer(frame), asio::use_awaitable);
    co_return half;
}

// Whether the listener has dropped the half (its read ends instead of waiting).
asio::awaitable<bool> wasDropped(HalfOpenControl half) {
    Bytes buffer(16);
    // Real time, not the virtual clock: a connection that is still open is only known by its read
    // staying silent for 200 ms.
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    timer.async_wait([tls = half.tls](boost::system::error_code ec) {
        // cancel() ends the pending read but leaves the socket open, so the same half can be asked
        // again later, as the test below does with the last one.
        if (!ec) tls->next_layer().cancel();
    });
    auto [ec, n] =
        co_await half.tls->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    // operation_aborted comes from the timer above and means the listener was still holding the
    // half. Any other error means the connection ended, and a read that brings data counts as not
    // dropped.
    co_return ec&& ec != asio::error::operation_aborted;
}

// Many halves that never become links take a bounded part of the table, and expire without any later offer;
// so does a stream that never announces itself. A phone that comes afterwards gets in.
TEST_F(ListenerFixture, HalfOpenHalvesAreCappedAndExpireOnTheirOwnSoALaterPhoneGetsIn) {
    test::ScopedLogCapture logs;
    const auto key = test::testLinkKey(9);
    listen(BindScope::network(key));
    const auto attacker = asio::ip::make_address("127.0.0.2");
    std::vector<HalfOpenControl> halves;
    // Each half is finished before the next begins, so the front of the list is the oldest and the
    // back the newest.
    for (int i = 0; i < 12; ++i)
        halves.push_back(runAsync(io, halfOpenFrom(controlSocket(), key, attacker)));
    // This stream completes its handshake but sends no announce, so the listener cannot match it
    // to any control half.
    auto silentStream =
        runAsync(io, StreamConnection::dial(io.get_executor(), {kLoopback, listener->streamPort()},
                                            TLSParameters::stream(key, false), 5s));
    test::runFor(io, 20ms);
    EXPECT_EQ(listener->pending().waitingControls(), PendingLinks::kMaximumPerSource);
    // At the cap the oldest half gives way to the newest, so the first is gone and the last still
    // waits.
    EXPECT_TRUE(runAsync(io, wasDropped(halves.front())));
    EXPECT_FALSE(runAsync(io, wasDropped(halves.back())));

    // The listener logs the same line for a stream that never announces as for one whose announce
    // is too short, so counting it shows when the silent stream is given up.
    const std::string dropping = "accept: invalid udp announce - dropping";
    const auto dropped = [&] {
        const auto lines = logs->texts("listener");
        return std::count(lines.begin(), lines.end(), dropping);
    };
    // The stream is still being waited for here, so nothing has been dropped yet.
    EXPECT_EQ(dropped(), 0);

    // Just past the 20 s limit, with no new connection in between to prompt a clean-up.
    clock.advance(20s + 1ns);
    EXPECT_EQ(listener->pending().waitingControls(), 0u);
    EXPECT_TRUE(runAsync(io, wasDropped(halves.back())));
    EXPECT_EQ(dropped(), 1); // the stream that never announced itself

    expectAPhoneGetsIn(key);
}

// Silent TCP connections and DTLS hellos that stall after the cookie, from another address, take only that
// address's share of the handshake slots.
TEST_F(ListenerFixture, APairedPhoneGetsInWhileAnotherAddressHoldsStalledHandshakes) {
    const auto key = test::testLinkKey(9);
    listen(BindScope::network(key));
    const auto attacker = asio::ip::make_address("127.0.0.2");
    std::vector<std::future<test::SilentPeer>> silent;
    std::vector<std::shared_ptr<asio::ip::udp::socket>> stalled;
    for (int i = 0; i < 20; ++i) {
        // Spawned without waiting for the result, so all these connections stay pending side by
        // side while the loop goes on.
        silent.push_back(
            asio::co_spawn(io, test::connectAndWait(controlSocket(), 30s, attacker), asio::use_future));
        // Kept in the list so that the sockets stay open while the phone dials.
        stalled.push_back(std::make_shared<asio::ip::udp::socket>(io));
        runAsync(io,
                 test::stallAfterCookie({kLoopback, listener->streamPort()}, key, stalled.back(), attacker));
    }
    // Lets the spawned connections reach the listener first; the phone must find them already
    // there.
    test::runFor(io, 20ms);
    expectAPhoneGetsIn(key);
}

// The hub builds the next listener on the same port right after stopping the last one, without the network
// thread getting a turn in between; the old listener lives on while a link it made does.
TEST_F(ListenerFixture, AStoppedListenersPortCanBeBoundAgainAtOnce) {
    const auto key = test::testLinkKey(9);
    listen(BindScope::network(key));
    // Read from the running listener, which was started on port 0 and so got a port from the
    // system.
    const uint16_t port = listener->controlPort();
    // Keeps each old listener alive, so it must be stop() that frees the port and not the
    // destructor.
    std::vector<std::shared_ptr<SocketListener>> stopped;
    for (int restart = 0; restart < 3; ++restart) {
        listener->stop();
        stopped.push_back(listener);
        // Nothing runs the io_context between stop() and this bind, so the port has to be free by
        // the time stop() returns.
        listener = SocketListener::make(io.get_executor(), port, BindScope::network(key), false, clock,
                                        nullptr, "127.0.0.1");
        runAsync(io, listener->start());
        EXPECT_EQ(listener->controlPort(), port);
    }
    expectAPhoneGetsIn(key);
}

TEST_F(ListenerFixture, StoppingAbortsHalfOpenAndUntakenLinksAndEndsTheStream) {
    listen(BindScope::loopbackOnly());
    const auto phone = dial(controlEndpoint(), DialSecurity::loopbackOnly()); // joined, never taken
    RawPhone halfOpen;
    halfOpen.control =
        runAsync(io, ControlConnection::dial(io.get_executor(), {kLoopback, listener->controlPort()},
                                             ChannelParameters::plainTcp(), 5s));
    runAsync(io, SocketDialer::readHandshake(*halfOpen.control));
    // The listener may still be working through the new connection when the handshake has been
    // read here, so this polls the table.
    for (int i = 0; i < 100 && listener->pending().waitingControls() < 1; ++i)
        test::runFor(io, 2ms);
    // The one waiting control is the half-open one; the phone's link has been joined and is no
    // longer in the table.
    ASSERT_EQ(listener->pending().waitingControls(), 1u);

    listener->stop();
    // Stopping discards the joined link that nobody took, so the caller gets nullptr and not that
    // link.
    EXPECT_EQ(runAsync(io, listener->nextLink()), nullptr);
    EXPECT_EQ(listener->pending().waitingControls(), 0u);
    // Both far ends see their control channel end.
    EXPECT_TRUE(runAsync(io, halfOpen.control->receive(16)).empty());
    // The phone had a complete link, so the end of its control channel surfaces as an exception
    // from receive.
    EXPECT_THROW(runAsync(io, phone->receive()), TransportError);
    // A stopped listener cannot be started again; a restart needs a new one, as in the test of the
    // reused port.
    EXPECT_THROW(runAsync(io, listener->start()), NetError);
}

TEST_F(ListenerFixture, AdvertisesTheRecordAndReportsRegistration) {
    auto registry = test::FakeServiceRegistry::create(io.get_executor());
    listen(BindScope::loopbackOnly(), registry->makeAdvertiser());
    std::vector<bool> changes;
    listener->setAdvertisementRegistrationChanged([&](bool r) { changes.push_back(r); });
    // Both hosts are set before advertise, so the single record published below already carries
    // them.
    listener->setExperimentHost("10.0.0.9");
    listener->setWiredHost("169.254.3.4");
    listener->advertise("Desk", IdempotencyKey{1, 171}, MacAvailability::pairing, LinkPreference::wired);
    test::runFor(io, 10ms);
    ASSERT_EQ(registry->published().size(), 1u);
    const auto service = registry->published().front();
    EXPECT_EQ(service.name, "Desk");
    EXPECT_EQ(service.type, "_velto._tcp");
    EXPECT_EQ(service.port, listener->controlPort());
    EXPECT_TRUE(service.ipv4Only);
    // The two 64-bit numbers of the key are written as 16 hex digits each, the first one leading:
    // 1 ends in 01 and 171 ends in ab.
    EXPECT_EQ(service.txt.value("did"), "0000000000000001"
                                        "00000000000000ab");
    EXPECT_EQ(service.txt.value("st"), "pairing");
    // This host goes out with the control port attached, while "exp" below carries the bare host.
    EXPECT_EQ(service.txt.value("wh"), fmt::format("169.254.3.4:{}", listener->controlPort()));
    EXPECT_EQ(service.txt.value("exp"), "10.0.0.9");
    EXPECT_TRUE(listener->advertisementRegistered());
    listener->stopAdvertising();
    test::runFor(io, 10ms);
    EXPECT_FALSE(listener->advertisementRegistered());
    // One change up and one down, so the callback reports changes and does not repeat an unchanged
    // state.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace velto
