/*
 * Runs a transport over real loopback sockets, plain and secured, and checks what it delivers and
 * how it ends. LinkFixture::open accepts a control and a stream connection, wraps them in the
 * transport and starts its pumps; the tests then put bytes in at the far end and read datagrams
 * out of the near one. Both ends share one io_context, so the pumps advance while a helper such as
 * runAsync or runFor drives it. Tests that open a second link call TearDown and empty the accepted
 * queues between rounds.
 */
#include "net/SocketTransport.h"

#include "AsyncTestSupport.h"
#include "VeltoCore/link/NegotiatedTransport.h"
#include "net/NetError.h"
#include "net/StreamFramer.h"
#include "tests/support/CapturingLogSink.h"

#include <boost/asio/detached.hpp>
#include <deque>
#include <fmt/format.h>
#include <optional>

namespace velto {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using test::runAsync;

const auto kHost = asio::ip::make_address("127.0.0.1");

// A link whose near end is a SocketTransport and whose far end is the bare connections, so tests can put any
// bytes on the wire. Secured or plain.
struct LinkFixture : ::testing::Test {
    // A test may end the context as the quit does, with the link's work still waiting on it.
    std::optional<asio::io_context> context{std::in_place};
    // Refers into the optional, so it dangles once context is reset; TearDown checks context
    // before touching it.
    asio::io_context& io = *context;
    std::shared_ptr<ControlListener> controlListener;
    std::shared_ptr<StreamListener> streamListener;
    // Filled by the accept callbacks. open takes the front one of each, so leftovers from an
    // earlier round would end up in the new transport.
    std::deque<std::shared_ptr<ControlConnection>> controls;
    std::deque<std::shared_ptr<StreamConnection>> streams;
    std::shared_ptr<SocketTransport> transport; // the near end (accepting side)
    std::shared_ptr<ControlConnection> farControl;
    std::shared_ptr<StreamConnection> farStream;

    void open(bool secured) {
        const auto key = test::testLinkKey(9);
        auto control = secured ? TLSParameters::control(key, false) : ChannelParameters::plainTcp();
        auto stream = secured ? TLSParameters::stream(key, false) : ChannelParameters::plainUdp();
        controlListener = ControlListener::make(io.get_executor(), {kHost, 0}, control);
        streamListener = StreamListener::make(io.get_executor(), {kHost, 0}, stream);
        controlListener->start([this](auto c) { controls.push_back(c); });
        streamListener->start([this](auto s) { streams.push_back(s); });
        farControl = runAsync(
            io, ControlConnection::dial(io.get_executor(), {kHost, controlListener->port()}, control, 5s));
        farStream = runAsync(
            io, StreamConnection::dial(io.get_executor(), {kHost, streamListener->port()}, stream, 5s));
        if (!secured)
            runAsync(io, farStream->send({0xAA})); // a plain listener learns of a peer by its first datagram
        // Accepting may finish after the dial has returned, so this drives the context for up to
        // 400 x 5 ms, about two seconds.
        for (int i = 0; i < 400 && (controls.empty() || streams.empty()); ++i)
            test::runFor(io, 5ms);
        ASSERT_FALSE(controls.empty());
        ASSERT_FALSE(streams.empty());
        // Takes the 0xAA out before the pumps start; otherwise the transport would deliver it as
        // the first unreliable datagram.
        if (!secured) EXPECT_EQ(runAsync(io, streams.front()->receive()), Bytes{0xAA});
        transport = SocketTransport::make(controls.front(), streams.front(), io.get_executor());
        transport->startPumps();
    }
    // Also called by hand between rounds, after which the framework calls it again, so it has to
    // cope with null and already cancelled members.
    void TearDown() override {
        if (!context) return;
        if (transport) runAsync(io, transport->abort());
        if (farControl) farControl->forceCancel();
        if (farStream) farStream->forceCancel();
        test::runFor(io, 10ms);
    }
    Datagram receive() { return runAsync(io, transport->receive()); }
    void expectClosed() {
        try {
            receive();
            ADD_FAILURE() << "received after the end";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.kind(), TransportError::Kind::closed);
        }
    }
};

TEST_F(LinkFixture, FramesBecomeReliableDatagramsHoweverTheBytesAreCut) {
    open(false);
    Bytes both = StreamFramer::frame({1, 2});
    // An empty payload still makes a frame, a header of four zero bytes, so it has to come out as
    // an empty datagram.
    const Bytes second = StreamFramer::frame({});
    both.insert(both.end(), second.begin(), second.end());
    runAsync(io, farControl->send(both)); // one chunk, two frames
    EXPECT_EQ(receive(), Datagram(Channel::reliable, {1, 2}));
    EXPECT_EQ(receive(), Datagram(Channel::reliable, {}));
    const Bytes third = StreamFramer::frame({7, 8, 9});
    for (uint8_t b : third) { // one byte per chunk, also inside the header
        runAsync(io, farControl->send({b}));
        // Gives the near end time to read this byte by itself; TCP could otherwise join several
        // into one chunk.
        test::runFor(io, 2ms);
    }
    EXPECT_EQ(receive(), Datagram(Channel::reliable, {7, 8, 9}));
}

TEST_F(LinkFixture, StreamDatagramsAreUnreliableAndEmptyOnesAreDropped) {
    open(false);
    // If the empty datagram got through, the receive below would return it instead of {5}.
    runAsync(io, farStream->send({}));
    runAsync(io, farStream->send({5}));
    EXPECT_EQ(receive(), Datagram(Channel::unreliable, {5}));
    runAsync(io, transport->sendDatagram(Datagram(Channel::unreliable, {6})));
    EXPECT_EQ(runAsync(io, farStream->receive()), Bytes{6});
    runAsync(io, transport->sendDatagram(Datagram(Channel::reliable, {})));
    EXPECT_EQ(runAsync(io, farControl->receive(16)), (Bytes{0, 0, 0, 0}));
}

TEST_F(LinkFixture, AnOversizedFrameEndsReceivingAfterWhatWasQueued) {
    test::ScopedLogCapture logs;
    open(false);
    runAsync(io, farControl->send(StreamFramer::frame({1})));
    // Waits until {1} is in the inbox, so that it cannot share a chunk with the bad header sent
    // next.
    for (int i = 0; i < 200 && transport->inbox().depth() < 1; ++i)
        test::runFor(io, 2ms);
    // A frame completed in the same chunk as the bad header would be lost with it.
    Bytes bytes = StreamFramer::frame({2});
    // Low byte first: 0x01 + 0x40 x 65,536 = 4,194,305, one more than 4 MiB and the number the log
    // line must show.
    const Bytes header{0x01, 0x00, 0x40, 0x00}; // 4,194,305
    bytes.insert(bytes.end(), header.begin(), header.end());
    runAsync(io, farControl->send(bytes));
    EXPECT_EQ(receive(), Datagram(Channel::reliable, {1}));
    expectClosed();
    EXPECT_EQ(logs->texts("transport"),
              std::vector<std::string>{"control pump ended: oversizedFrame(4194305)"});
}

TEST_F(LinkFixture, ThePeerClosingControlEndsReceivingButNotTheStreamLane) {
    test::ScopedLogCapture logs;
    open(false);
    runAsync(io, farControl->send(StreamFramer::frame({3})));
    test::runFor(io, 20ms);
    farControl->cancel();
    EXPECT_EQ(receive(), Datagram(Channel::reliable, {3}));
    expectClosed();
    // The match is exact, so a second line, such as one about the stream lane ending, would fail
    // the test.
    EXPECT_EQ(logs->texts("transport"), std::vector<std::string>{"control: closed by peer (EOF)"});
}

TEST_F(LinkFixture, CloseKeepsWhatWasQueuedAndAbortDropsIt) {
    for (bool aborting : {false, true}) {
        SCOPED_TRACE(aborting ? "abort" : "close");
        test::ScopedLogCapture logs;
        open(false);
        runAsync(io, farControl->send(StreamFramer::frame({1})));
        runAsync(io, farStream->send({2}));
        // Both datagrams must be queued first, or a late one would be dropped by close as well and
        // the two cases would look alike.
        for (int i = 0; i < 200 && transport->inbox().depth() < 2; ++i)
            test::runFor(io, 2ms);
        ASSERT_EQ(transport->inbox().depth(), 2);
        runAsync(io, aborting ? transport->abort() : transport->close());
        if (!aborting) {
            EXPECT_EQ(receive().channel, Channel::reliable);
            EXPECT_EQ(receive().channel, Channel::unreliable);
        }
        expectClosed();
        // Later arrivals are dropped in the closed inbox.
        runAsync(io, farStream->send({3}));
        test::runFor(io, 20ms);
        expectClosed();
        EXPECT_EQ(logs->texts("transport"),
                  std::vector<std::string>{aborting ? "transport: abort()" : "transport: close()"});
        // Without the clearing below, open would find the deques non-empty, skip its wait and wrap
        // the old round's connections.
        TearDown();
        transport.reset();
        controls.clear();
        streams.clear();
    }
}

// Sets the flag as soon as the abort returns, so the caller can see it between two handlers. The
// raw pointer adds no owner to the link being watched.
asio::awaitable<void> abortThenMark(SocketTransport* transport, bool* aborted) {
    co_await transport->abort();
    *aborted = true;
}

// At quit the hub aborts its link and the network context is stopped and destroyed before the abort's own
// work has run: the pump still waits on its read. The link goes with the context rather than staying held by
// that read.
TEST_F(LinkFixture, ALinkAbortedAsItsContextEndsGoesWithTheContext) {
    open(true);
    test::runFor(io, 10ms);
    // Only the abort itself runs: its completion would be posted behind the work it started.
    bool aborted = false;
    asio::co_spawn(io, abortThenMark(transport.get(), &aborted), asio::detached);
    // Runs at most one handler per pass and stops as soon as the flag is up, leaving the rest of
    // the work queued. runFor would let that work go on, and the context would no longer end with
    // it pending.
    for (int i = 0; i < 100 && !aborted; ++i)
        io.run_one_for(20ms);
    ASSERT_TRUE(aborted);
    const std::weak_ptr<SocketTransport> link = transport;
    transport.reset();
    controls.clear();
    streams.clear();
    farControl.reset();
    farStream.reset();
    controlListener.reset();
    streamListener.reset();
    // Destroying the context destroys its unrun handlers and what they own, which must release the
    // link.
    context.reset();
    EXPECT_TRUE(link.expired());
}

TEST_F(LinkFixture, SecuredLinkCarriesPacketsOnBothLanes) {
    open(true);
    EXPECT_TRUE(transport->control()->isSecured());
    EXPECT_TRUE(transport->stream()->isSecured());
    auto far = SocketTransport::make(farControl, farStream, io.get_executor());
    far->startPumps();
    runAsync(io, far->sendDatagram(Datagram(Channel::reliable, {1, 2, 3})));
    runAsync(io, far->sendDatagram(Datagram(Channel::unreliable, {4})));
    std::vector<Datagram> got{receive(), receive()};
    // The lanes are separate sockets, so arrival order is not fixed. Sorting by descending channel
    // puts the reliable one first.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.channel > b.channel; });
    EXPECT_EQ(got[0], Datagram(Channel::reliable, {1, 2, 3}));
    EXPECT_EQ(got[1], Datagram(Channel::unreliable, {4}));
    runAsync(io, far->close());
    farControl.reset();
    farStream.reset();
}

TEST_F(LinkFixture, RecycledStorageCarriesEachDatagramWholeAndLeavesHeldOnesAlone) {
    for (const bool secured : {false, true}) {
        SCOPED_TRACE(secured ? "secured" : "plain");
        open(secured);
        auto far = SocketTransport::make(farControl, farStream, io.get_executor());
        far->startPumps();
        auto send = [&](Bytes bytes) {
            runAsync(io, far->sendDatagram(Datagram(Channel::unreliable, bytes)));
        };
        send(Bytes(300, 0xA1));
        Datagram first = receive();
        EXPECT_EQ(first.bytes, Bytes(300, 0xA1));
        transport->recycle(std::move(first.bytes));
        // A short datagram in the long one's storage, then one more while the short one is still held.
        send({1, 2, 3});
        send(Bytes(50, 0xC3));
        const Datagram held = receive();
        const Datagram next = receive();
        // Compared after next has arrived: had the held buffer been reused, it would now contain
        // 0xC3. Leftovers of the 300-byte datagram would show as a wrong length or as 0xA1.
        EXPECT_EQ(held.bytes, (Bytes{1, 2, 3}));
        EXPECT_EQ(next.bytes, Bytes(50, 0xC3));
        runAsync(io, far->abort());
        TearDown();
        transport.reset();
        controls.clear();
        streams.clear();
    }
}

TEST_F(LinkFixture, TheSocketIsFoundThroughOneNegotiatedWrapperOnly) {
    open(false);
    auto once = std::make_shared<NegotiatedTransport>(transport, 10, nullptr);
    auto twice = std::make_shared<NegotiatedTransport>(once, 10, nullptr);
    EXPECT_EQ(underlyingSocket(transport), transport);
    EXPECT_EQ(underlyingSocket(once), transport);
    // Two wrappers deep the search gives up with null, and reportedPath below has no value for the
    // same wrapper.
    EXPECT_EQ(underlyingSocket(twice), nullptr);
    ASSERT_TRUE(reportedPath(once));
    EXPECT_EQ(reportedPath(once)->medium, LinkMedium::loopback);
    EXPECT_EQ(reportedPath(once)->remoteAddress,
              fmt::format("127.0.0.1:{}", farControl->localEndpoint().port()));
    EXPECT_FALSE(reportedPath(twice));
}

} // namespace
} // namespace velto
