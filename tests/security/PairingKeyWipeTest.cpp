// No key of a paired phone is left in memory given back to the allocator: not the pairing key, agreed by the
// enrolment and handed to the trust store and the listener, nor the channel keys derived from it, taken up by
// the running listener beside other pairings' keys, used by the phone's control (TLS) and stream (DTLS)
// handshakes over loopback, and gone when the listener is replaced without them, as at a forget. Every block
// freed meanwhile is searched for each key in any form (bytes, base64, hex).

#include "VeltoCore/runtime/VirtualClock.h"
#include "net/SocketDialer.h"
#include "net/SocketListener.h"
#include "net/SocketTransport.h"
#include "security/EnrolmentClient.h"
#include "security/EnrolmentServer.h"
#include "security/InMemoryTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/net/AsyncTestSupport.h"
#include "tests/support/FreedBlocks.h"

#include <array>
#include <gtest/gtest.h>
#include <string_view>

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FreedBlocks;

// Thirty-two bytes no other code writes.
constexpr std::string_view kMarker = "Velto wipe marker: a phone's key";

SymmetricKey keyOf(uint8_t fill) {
    return SymmetricKey(std::array<uint8_t, 32>{fill, fill, fill});
}

class PairingKeyWipeTest : public testing::Test {
protected:
    void SetUp() override {
        if (!FreedBlocks::available())
            GTEST_SKIP() << "only a sanitized build lets the test see each block freed";
        FreedBlocks::clear();
    }
    void TearDown() override { FreedBlocks::clear(); }
};

// The phone proves the code, the desktop derives the pairing key, remembers the phone and admits it; the
// phone derives the same key.
TEST_F(PairingKeyWipeTest, NoPairingKeyIsLeftInMemoryGivenBackByTheEnrolment) {
    const IdempotencyKey mac{0x5151, 0x7272};
    const IdempotencyKey phone{0x77, 0x88};
    const auto secret = PairingKeys::generateSecret();
    FreedBlocks::lookFor("the pairing key", PairingKeys::derivePSK(secret, mac, phone).bytes());

    auto store = std::make_shared<InMemoryTrustStore>();
    FreedBlocks::start();
    {
        EnrolmentServer server{mac, {1440, 900}, store, PairingPolicy(std::chrono::seconds(120), 5)};
        server.beginPairing(secret, 1000);
        const EnrolmentClient client(mac, phone, secret, std::nullopt);
        bool admitted = false, paired = false;
        std::vector<Payload> toServer{Hello{10, phone, "Phone", {390, 844}, {0, 1}}};
        for (int turn = 0; turn < 4 && !toServer.empty(); ++turn) {
            std::vector<Payload> toPhone;
            for (const auto& message : toServer)
                for (auto& step :
                     server.handle(message, 1000, [] { return PairingKeys::generateNonce(32); })) {
                    if (auto* r = std::get_if<EnrolmentServer::Step::Remember>(&step.value))
                        store->remember(r->peer);
                    if (auto* r = std::get_if<EnrolmentServer::Step::Reply>(&step.value))
                        toPhone.push_back(r->payload);
                    admitted |= std::holds_alternative<EnrolmentServer::Step::Admit>(step.value);
                }
            toServer.clear();
            for (const auto& message : toPhone)
                for (auto& step : client.handle(message)) {
                    if (auto* r = std::get_if<EnrolmentClient::Step::Reply>(&step.value))
                        toServer.push_back(r->payload);
                    paired |= std::holds_alternative<EnrolmentClient::Step::Paired>(step.value);
                }
        }
        EXPECT_TRUE(admitted && paired);
        store->forget(phone);
    }
    FreedBlocks::stop();
    EXPECT_EQ(FreedBlocks::found(), std::vector<std::string>{}) << "blocks freed with the key in them";
}

TEST_F(PairingKeyWipeTest, NoChannelKeyIsLeftInMemoryGivenBackByTheListener) {
    const SymmetricKey pairingKey(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMarker.data()), kMarker.size()));
    FreedBlocks::lookFor("the pairing key", pairingKey.bytes());
    FreedBlocks::lookFor("the control key", PairingKeys::channelKey(Channel::reliable, pairingKey).bytes());
    FreedBlocks::lookFor("the stream key", PairingKeys::channelKey(Channel::unreliable, pairingKey).bytes());

    asio::io_context io;
    VirtualClock clock;
    clock.drive(io);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    FreedBlocks::start();
    {
        // Started with the phones paired earlier, as the desktop starts.
        auto listener =
            SocketListener::make(io.get_executor(), 0, BindScope::network({PairingKeys::linkKey(keyOf(1))}),
                                 false, clock, nullptr, "127.0.0.1");
        test::runAsync(io, listener->start());
        // The pairing's keys are taken up while it runs, and another pairing's after them.
        listener->acceptKeys({PairingKeys::linkKey(pairingKey)});
        listener->acceptKeys({PairingKeys::linkKey(keyOf(2))});

        auto phone = test::runAsync(
            io, SocketDialer::connect(io.get_executor(), clock,
                                      HostPortEndpoint{loopback, listener->controlPort()},
                                      DialSecurity::psk(PairingKeys::linkKey(pairingKey)), 10s, false));
        auto desktop = test::runAsync(io, listener->nextLink());
        ASSERT_TRUE(phone && desktop);
        test::runAsync(io, phone->abort());
        test::runAsync(io, desktop->abort());

        // Forgotten: the listener goes, and one without the phone's keys takes its place.
        listener->stop();
        listener.reset();
        auto without =
            SocketListener::make(io.get_executor(), 0, BindScope::network({PairingKeys::linkKey(keyOf(2))}),
                                 false, clock, nullptr, "127.0.0.1");
        test::runAsync(io, without->start());
        without->stop();
    }
    test::runFor(io, 50ms);
    FreedBlocks::stop();
    EXPECT_EQ(FreedBlocks::found(), std::vector<std::string>{}) << "blocks freed with a key in them";
}

} // namespace
} // namespace velto
