/*
 * Dials loopback sockets with SocketDialer::connect and checks what comes out: a working link, an
 * exact error or the lines logged under "dial". The far end is a scripted pair of listeners, a
 * real SocketListener, a port nobody listens on or an acceptor that stays silent. Each test runs
 * its coroutines on the fixture's io_context with runAsync, and the dialer gets a VirtualClock
 * that a test moves by hand, so its time-outs need no real waiting. Links that come up go into the
 * fixture's opened list, which TearDown aborts before the io_context goes away.
 */
#include "net/SocketDialer.h"

#include "AsyncTestSupport.h"
#include "VeltoCore/runtime/VirtualClock.h"
#include "net/NetError.h"
#include "net/SecureLinkError.h"
#include "net/SocketListener.h"
#include "net/StreamFramer.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/VirtualTime.h"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <functional>

namespace velto {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using test::runAsync;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Sends the chunks a few milliseconds apart, then ends the connection in order when asked.
asio::awaitable<void> play(std::shared_ptr<ControlConnection> connection, std::vector<Bytes> chunks,
                           bool close) {
    // Both arguments are taken by value, so they live in the coroutine frame across each
    // suspension; the accept callback that spawns this has long returned by then.
    for (auto& chunk : chunks) {
        co_await connection->send(chunk);
        // TCP is a byte stream and may hand back-to-back sends over in one read. The pause makes
        // it likely that the dialer sees the chunks as separate receives.
        co_await test::sleepFor(3ms);
    }
    // With no chunks this is the first thing the dialer notices. Without close the connection
    // stays open, because ScriptedMac::controls still holds it.
    if (close) connection->cancel();
}

struct DialerFixture : ::testing::Test {
    asio::io_context io;
    VirtualClock clock;
    // Declared after io and clock, so the links are destroyed before either of them.
    std::vector<std::shared_ptr<SocketTransport>> opened;

    DialerFixture() { clock.drive(io); }
    void TearDown() override {
        for (auto& t : opened)
            runAsync(io, t->abort());
        // Gives handlers queued by the aborts a chance to run while the fixture's members still
        // exist.
        test::runFor(io, 10ms);
    }
    // Runs the dial to its end and returns a copy of the Error it threw, so the caller can check
    // kind and text. An exception of another type is not caught here and fails the test by itself.
    template <typename Error> Error dialFails(asio::awaitable<std::shared_ptr<SocketTransport>> dial) {
        try {
            // A dial that wrongly succeeds is still recorded, so TearDown aborts its link.
            opened.push_back(runAsync(io, std::move(dial)));
            ADD_FAILURE() << "the dial succeeded";
        } catch (const Error& e) {
            return e;
        }
        // ADD_FAILURE only records the failure and carries on. There is no Error to return at this
        // point, so throwing is what ends the test.
        throw std::runtime_error("unreachable");
    }
};

// A listener whose control side says whatever the test scripts (given the stream port), with a plain stream
// side that keeps what arrives.
struct ScriptedMac {
    using Script = std::function<std::vector<Bytes>(uint16_t streamPort)>;
    std::shared_ptr<ControlListener> control;
    std::shared_ptr<StreamListener> stream;
    // Holding the accepted connections keeps them open after play has finished, and lets a test
    // read what the dialer sent.
    std::vector<std::shared_ptr<ControlConnection>> controls;
    std::vector<std::shared_ptr<StreamConnection>> streams;

    // The script runs once, here in the constructor, so whatever it captures by reference need
    // only live that long. Each accepted control connection then plays its own copy of the same
    // chunks.
    ScriptedMac(asio::io_context& io, const Script& script, bool close) {
        stream = StreamListener::make(io.get_executor(), {kLoopback, 0}, ChannelParameters::plainUdp());
        control = ControlListener::make(io.get_executor(), {kLoopback, 0}, ChannelParameters::plainTcp());
        // The stream side comes first because its port goes into the handshake that the script
        // builds. Port 0 above leaves the choice of a free port to the system.
        stream->start([this](std::shared_ptr<StreamConnection> s) { streams.push_back(s); });
        control->start([this, executor = io.get_executor(), chunks = script(stream->port()),
                        close](std::shared_ptr<ControlConnection> c) {
            controls.push_back(c);
            // Detached ignores an error from play, such as a send to a dialer that has already
            // given up.
            asio::co_spawn(executor, play(c, chunks, close), asio::detached);
        });
    }
    ~ScriptedMac() {
        // The listeners stop before the lists are walked, since their callbacks append to those
        // lists through this.
        control->stop();
        stream->stop();
        for (auto& c : controls)
            c->forceCancel();
        for (auto& s : streams)
            s->forceCancel();
    }
};

TEST_F(DialerFixture, ReadsTheHandshakeFrameAndAnnouncesItsNonce) {
    const uint64_t nonce = 0x1122334455667788;
    struct Case {
        const char* name;
        std::size_t payloadSize;       // 0: nothing is sent
        std::vector<std::size_t> cuts; // chunk sizes; the rest goes in the last chunk
        bool close;
        std::optional<std::string> failure;
    };
    // A full payload is 10 bytes: 8 of nonce, then 2 of stream port. At 12 bytes two bytes of 0xFF
    // trail it and the dial must still succeed; at 9 the high byte of the port is cut off and the
    // dial must fail.
    const std::vector<Case> cases{
        {"split over several receives", 10, {2, 3, 4}, false, std::nullopt},
        {"a 12-byte frame", 12, {}, false, std::nullopt},
        {"a 9-byte frame", 9, {}, false, "handshake payload was 9 bytes"},
        {"closed before the handshake", 0, {}, true, "control channel closed before handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMac mac(
            io,
            [&](uint16_t streamPort) {
                std::vector<Bytes> chunks;
                if (c.payloadSize == 0) return chunks;
                Bytes payload = LinkHandshake{nonce, streamPort}.encode();
                payload.resize(c.payloadSize, 0xFF);
                const Bytes frame = StreamFramer::frame(payload);
                auto at = frame.begin();
                // The 10-byte payload becomes a 14-byte frame with its 4-byte length. Cuts of 2, 3
                // and 4 give chunks of 2, 3, 4 and 5 bytes, so the first one ends in the middle of
                // the length.
                for (std::size_t cut : c.cuts) {
                    chunks.emplace_back(at, at + long(cut));
                    at += long(cut);
                }
                chunks.emplace_back(at, frame.end());
                return chunks;
            },
            c.close);
        // An awaitable is lazy: the dial starts only when runAsync takes it below.
        auto dial = SocketDialer::connect(io.get_executor(), clock, "127.0.0.1", mac.control->port(),
                                          DialSecurity::loopbackOnly(), 10s, false);
        if (c.failure) {
            const auto e = dialFails<NetError>(std::move(dial));
            EXPECT_EQ(e.kind(), NetError::Case::handshakeFailed);
            EXPECT_EQ(e.text(), *c.failure);
            continue;
        }
        auto phone = runAsync(io, std::move(dial));
        opened.push_back(phone);
        // The dial can return before the far end has taken the stream in, so this polls for up to
        // about 200 ms.
        for (int i = 0; i < 100 && mac.streams.empty(); ++i)
            test::runFor(io, 2ms);
        ASSERT_EQ(mac.streams.size(), 1u);
        // The announce is the bare nonce, lowest byte first and without a length:
        // 0x1122334455667788 starts with 0x88.
        EXPECT_EQ(runAsync(io, mac.streams.front()->receive()),
                  (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
        // The link works on the control lane after the handshake.
        runAsync(io, phone->sendDatagram(Datagram(Channel::reliable, {1})));
        EXPECT_EQ(runAsync(io, mac.controls.front()->receive(16)), StreamFramer::frame({1}));
        // Aborted here and not in TearDown, because mac is destroyed at the end of this turn.
        // Clearing the list keeps TearDown from aborting the link a second time.
        runAsync(io, phone->abort());
        opened.clear();
    }
}

TEST_F(DialerFixture, ARefusedConnectionFailsAtOnceAsARefusal) {
    test::ScopedLogCapture logs;
    uint16_t port = 0;
    {
        // Binding to port 0 yields a free port, and closing the acceptor at the end of the block
        // leaves nobody listening on it.
        asio::ip::tcp::acceptor probe(io, {kLoopback, 0});
        port = probe.local_endpoint().port();
    }
    // The clock is never advanced, so the 10 s limit cannot be what ends this dial.
    const auto e =
        dialFails<NetError>(SocketDialer::connect(io.get_executor(), clock, HostPortEndpoint{kLoopback, port},
                                                  DialSecurity::loopbackOnly(), 10s, false));
    EXPECT_EQ(e.kind(), NetError::Case::handshakeFailed);
    // The whole list is compared, so a further line, such as one for a second try, would fail the
    // test.
    EXPECT_EQ(logs->texts("dial"),
              (std::vector<std::string>{"control: connecting over any", "connection preparing",
                                        "connection waiting (refusal): " + e.text()}));
}

// Until the listener takes our key up, as it does for a phone paired while it runs; then both channels take
// it, and the one it started with still works.
TEST_F(DialerFixture, AListenerThatDoesNotKnowOurIdentityIsAnUnknownPeerUntilItTakesOurKeyUp) {
    test::ScopedLogCapture logs;
    auto listener = SocketListener::make(io.get_executor(), 0, BindScope::network(test::testLinkKey(9)),
                                         false, clock, nullptr, "127.0.0.1");
    runAsync(io, listener->start());
    const HostPortEndpoint endpoint{kLoopback, listener->controlPort()};
    const auto e = dialFails<SecureLinkError>(SocketDialer::connect(
        io.get_executor(), clock, endpoint, DialSecurity::psk(test::testLinkKey(10)), 10s, false));
    // The refusal arrives as a SecureLinkError, not as the NetError that a refused TCP connection
    // gives.
    EXPECT_EQ(e.kind(), SecureLinkError::Case::unknownPeer);
    EXPECT_EQ(logs->texts("dial").back(), "connection failed: unknownPeer");

    listener->acceptKeys({test::testLinkKey(10), test::testLinkKey(9)});
    // connect returns only when the stream is up as well as the control channel, so each pass
    // tries its key on both.
    for (const int key : {10, 9})
        opened.push_back(
            runAsync(io, SocketDialer::connect(io.get_executor(), clock, endpoint,
                                               DialSecurity::psk(test::testLinkKey(key)), 10s, false)));
    listener->stop();
}

TEST_F(DialerFixture, AnAttemptIsRefusedWhenTheControlPathDoesNotSuitIt) {
    auto listener = SocketListener::make(io.get_executor(), 0, BindScope::loopbackOnly(), false, clock,
                                         nullptr, std::nullopt);
    runAsync(io, listener->start());
    const HostPortEndpoint endpoint{kLoopback, listener->controlPort()};
    // The connection itself succeeds each time; it is the loopback path that suits none of these
    // three attempts.
    for (const LinkAttempt attempt : {LinkAttempt::wired, LinkAttempt::wifi, LinkAttempt::bluetooth}) {
        SCOPED_TRACE(std::string(rawValue(attempt)));
        // A new capture for each attempt, so that front() and back() below belong to this attempt
        // alone.
        test::ScopedLogCapture logs;
        const auto e = dialFails<NetError>(
            SocketDialer::connect(io.get_executor(), clock, endpoint, DialSecurity::loopbackOnly(), attempt));
        EXPECT_EQ(e.kind(), NetError::Case::handshakeFailed);
        EXPECT_EQ(e.text(), fmt::format("the {} attempt came up on Loopback (same machine) and was rejected",
                                        displayName(attempt)));
        const auto lines = logs->texts("dial");
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), fmt::format("control: connecting over {}", rawValue(attempt)));
        EXPECT_TRUE(lines.back().starts_with("control: came up on Loopback (same machine)")) << lines.back();
        EXPECT_TRUE(lines.back().ends_with(fmt::format(" - rejected for {}", rawValue(attempt))))
            << lines.back();
    }
    // Wi-Fi Direct takes any medium.
    auto phone = runAsync(io, SocketDialer::connect(io.get_executor(), clock, endpoint,
                                                    DialSecurity::loopbackOnly(), LinkAttempt::wifiDirect));
    opened.push_back(phone);
    listener->stop();
}

TEST_F(DialerFixture, AnAttemptGivesUpAfterItsOwnTimeOnTheDialClock) {
    // Takes the connection in the kernel and never answers the TLS handshake.
    asio::ip::tcp::acceptor silent(io, {kLoopback, 0});
    silent.listen();
    const HostPortEndpoint endpoint{kLoopback, silent.local_endpoint().port()};
    for (const LinkAttempt attempt : kAllLinkAttempts) {
        SCOPED_TRACE(std::string(rawValue(attempt)));
        // The dial has to be watched while it is still running, so it is spawned with a probe;
        // runAsync would wait for its end.
        auto probe =
            test::spawnProbe(io, SocketDialer::connect(io.get_executor(), clock, endpoint,
                                                       DialSecurity::psk(test::testLinkKey(3)), attempt));
        // Lets the dial connect and start its time-out before the clock moves. Time that passes on
        // the clock before that would not count towards the limit.
        test::runFor(io, 30ms);
        // Stops 1 ms short of the attempt's limit, where the dial must still be waiting; the next
        // advance reaches the limit exactly.
        clock.advance(timeout(attempt) - 1ms);
        test::runFor(io, 10ms);
        EXPECT_FALSE(probe->finished);
        clock.advance(1ms);
        for (int i = 0; i < 100 && !probe->finished; ++i)
            test::runFor(io, 2ms);
        ASSERT_TRUE(probe->finished);
        try {
            std::rethrow_exception(probe->error);
        } catch (const NetError& e) {
            EXPECT_EQ(e.kind(), NetError::Case::timedOut);
        } catch (...) {
            ADD_FAILURE() << "not a time-out";
        }
    }
}

} // namespace
} // namespace velto
