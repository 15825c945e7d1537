/*
 * Checks how link keys and a bind scope become channel parameters. Each link key has a control
 * half and a stream half, and the tests follow each half to the channel it belongs to. A bind
 * scope then decides the host address and whether both channels are secured. The last test goes to
 * the listeners themselves, which must refuse plain parameters on an address that is open to the
 * network.
 */
#include "net/TLSParameters.h"

#include "AsyncTestSupport.h"
#include "net/ControlChannel.h"
#include "net/NetError.h"
#include "net/StreamChannel.h"

namespace velto {
namespace {

using test::testLinkKey;

TEST(TLSParametersTest, EveryKeyInOrderWithItsChannelHalf) {
    const auto a = testLinkKey(1), b = testLinkKey(2);
    const auto control = TLSParameters::control({a, b}, true);
    const auto stream = TLSParameters::stream({a, b}, false);
    // The order of the keys is kept, and neither channel receives the other's half.
    EXPECT_EQ(control.psks, (std::vector<PskEntry>{a.control, b.control}));
    EXPECT_EQ(stream.psks, (std::vector<PskEntry>{a.stream, b.stream}));
    EXPECT_NE(control.psks[0].identity, stream.psks[0].identity);
    EXPECT_EQ(control.minimumTlsVersion, 0x0303);
    EXPECT_EQ(control.carrier, ChannelParameters::Carrier::tcp);
    EXPECT_EQ(stream.carrier, ChannelParameters::Carrier::udp);
    // The peer-to-peer flag passes through; endpoint reuse is on either way; only the stream is voice.
    EXPECT_TRUE(control.includePeerToPeer);
    EXPECT_FALSE(stream.includePeerToPeer);
    EXPECT_TRUE(control.allowLocalEndpointReuse && stream.allowLocalEndpointReuse);
    EXPECT_EQ(control.serviceClass, ServiceClass::bestEffort);
    EXPECT_EQ(stream.serviceClass, ServiceClass::interactiveVoice);
    // The overload for a single key must equal a list holding just that key.
    EXPECT_EQ(TLSParameters::control(a, true), TLSParameters::control(std::vector<LinkKey>{a}, true));
    // Without keys there is no minimum TLS version either; the empty optional is what sets this
    // result apart from the keyed ones above.
    const auto none = TLSParameters::control(std::vector<LinkKey>{}, false);
    EXPECT_TRUE(none.psks.empty());
    EXPECT_FALSE(none.minimumTlsVersion);
}

TEST(TLSParametersTest, ScopesBindWhereTheyMay) {
    EXPECT_TRUE(BindScope::network(testLinkKey(1)).isReachableFromNetwork());
    EXPECT_FALSE(BindScope::loopbackOnly().isReachableFromNetwork());

    const auto network =
        ListenerBinding::forScope(BindScope::network({testLinkKey(1), testLinkKey(2)}), false);
    EXPECT_EQ(network.host, "0.0.0.0");
    EXPECT_TRUE(network.control.secured && network.stream.secured);
    EXPECT_EQ(network.control.psks.size(), 2u);

    const auto loopback = ListenerBinding::forScope(BindScope::loopbackOnly(), false);
    EXPECT_EQ(loopback.host, "127.0.0.1");
    // The or inside EXPECT_FALSE demands that both channels are plain, just as the and above
    // demands that both are secured.
    EXPECT_FALSE(loopback.control.secured || loopback.stream.secured);

    // A network scope with no key would serve plain channels on every interface.
    try {
        ListenerBinding::forScope(BindScope::network(std::vector<LinkKey>{}), false);
        ADD_FAILURE() << "bound";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::listenerFailed);
    }
}

TEST(TLSParametersTest, PlainListenersOnlyOnLoopback) {
    boost::asio::io_context io;
    const auto any = boost::asio::ip::make_address("0.0.0.0");
    // Port 0 lets the system choose a free port, so a port already in use cannot be the cause of
    // the exception.
    EXPECT_THROW(ControlListener::make(io.get_executor(), {any, 0}, ChannelParameters::plainTcp()), NetError);
    EXPECT_THROW(StreamListener::make(io.get_executor(), {any, 0}, ChannelParameters::plainUdp()), NetError);
}

} // namespace
} // namespace velto
