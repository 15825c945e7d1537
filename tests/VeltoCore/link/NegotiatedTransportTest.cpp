#include "VeltoCore/link/NegotiatedTransport.h"

#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/VirtualTime.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using test::RecordingTransport;
using test::VirtualTime;

const std::unordered_set<MessageType> kNewInTen{MessageType::railPress, MessageType::dockRail,
                                                MessageType::railRunning, MessageType::pathReport};

TEST(WireFormatTest, Negotiate) {
    EXPECT_EQ(WireFormat::negotiate(9), 9);
    EXPECT_EQ(WireFormat::negotiate(8), 8);
    EXPECT_EQ(WireFormat::negotiate(10), 10);
    EXPECT_EQ(WireFormat::negotiate(12), 10);
    for (auto [peer, carried] :
         {std::pair<std::optional<uint8_t>, uint8_t>{7, 7}, {std::nullopt, 0}, {0, 0}}) {
        try {
            WireFormat::negotiate(peer);
            ADD_FAILURE() << "accepted " << int(carried);
        } catch (const ProtocolError& e) {
            EXPECT_EQ(e, ProtocolError::unsupportedVersion(carried));
        }
    }
}

TEST(WireCompatibilityTest, FeatureNames) {
    using V = std::vector<std::string>;
    using enum MessageType;
    EXPECT_EQ(WireCompatibility::unavailableFeatureNames({}), V{});
    EXPECT_EQ(WireCompatibility::unavailableFeatureNames({pathReport}), V{"link reporting"});
    EXPECT_EQ(WireCompatibility::unavailableFeatureNames({railPress}), V{"the trackpad dock"});
    EXPECT_EQ(WireCompatibility::unavailableFeatureNames({railRunning, hello}), V{"the trackpad dock"});
    EXPECT_EQ(WireCompatibility::unavailableFeatureNames(kNewInTen),
              (V{"the trackpad dock", "link reporting"}));
}

struct NegotiatedTransportTest : ::testing::Test {
    std::shared_ptr<NegotiatedTransport> wrap(uint8_t version) {
        return std::make_shared<NegotiatedTransport>(base, version,
                                                     [this](MessageType t) { reported.push_back(t); });
    }
    void sendPacket(Transport& t, Payload p) {
        EXPECT_TRUE(vt.probe(t.sendPacket({1, 2, std::move(p)}))->succeeded());
    }

    VirtualTime vt;
    std::shared_ptr<RecordingTransport> base = std::make_shared<RecordingTransport>();
    std::vector<MessageType> reported;
};

TEST_F(NegotiatedTransportTest, UnavailableKindsByVersion) {
    EXPECT_TRUE(wrap(10)->unavailableMessageTypes().empty());
    EXPECT_EQ(wrap(9)->unavailableMessageTypes(), kNewInTen);
    EXPECT_EQ(wrap(8)->unavailableMessageTypes(), kNewInTen);
    EXPECT_EQ(wrap(7)->unavailableMessageTypes().size(), kAllMessageTypes.size());
}

TEST_F(NegotiatedTransportTest, SendsAtTheNegotiatedVersionOnTheKindsLane) {
    for (uint8_t version : {8, 9, 10}) {
        auto link = wrap(version);
        sendPacket(*link, HelloAck{true, {1440, 900}, {5, 6}});
        sendPacket(*link, Heartbeat{});
        if (version == 10) sendPacket(*link, DockRailMessage{});
    }
    const auto sent = base->sent();
    ASSERT_EQ(sent.size(), 7u);
    const std::vector<std::pair<Channel, uint8_t>> expected{
        {Channel::reliable, 8},  {Channel::unreliable, 8},  {Channel::reliable, 9}, {Channel::unreliable, 9},
        {Channel::reliable, 10}, {Channel::unreliable, 10}, {Channel::reliable, 10}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].channel, expected[i].first) << i;
        EXPECT_EQ(sent[i].bytes[2], expected[i].second) << i;
        EXPECT_NO_THROW(PacketCodec::decode(sent[i].bytes)) << i;
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(NegotiatedTransportTest, WithheldKindsAreReportedOnceEach) {
    auto link = wrap(9);
    sendPacket(*link, DockRailMessage{});
    sendPacket(*link, DockRailMessage{});
    sendPacket(*link, RailRunningMessage{});
    EXPECT_TRUE(base->sent().empty());
    EXPECT_EQ(reported, (std::vector<MessageType>{MessageType::dockRail, MessageType::railRunning}));

    // A new wrapper (a new session) reports again.
    sendPacket(*wrap(9), DockRailMessage{});
    EXPECT_EQ(reported.size(), 3u);
}

TEST_F(NegotiatedTransportTest, BelowTheOldestVersionEverythingIsWithheld) {
    auto link = wrap(7);
    sendPacket(*link, Heartbeat{});
    sendPacket(*link, Heartbeat{});
    sendPacket(*link, Goodbye{});
    EXPECT_TRUE(base->sent().empty());
    EXPECT_EQ(reported, (std::vector<MessageType>{MessageType::heartbeat, MessageType::goodbye}));
}

TEST_F(NegotiatedTransportTest, EverythingElseIsForwarded) {
    auto link = wrap(8);
    const Datagram raw(Channel::unreliable, {0xDE, 0xAD});
    EXPECT_TRUE(vt.probe(link->sendDatagram(raw))->succeeded());
    base->inbound.push(Datagram(Packet{3, 4, RailRunningMessage{}}, 10)); // inbound is never filtered
    auto received = vt.probe(link->receivePacket());
    ASSERT_TRUE(received->succeeded());
    EXPECT_EQ(received->value->type(), MessageType::railRunning);
    EXPECT_TRUE(vt.probe(link->close())->succeeded());
    EXPECT_TRUE(vt.probe(link->abort())->succeeded());
    const std::vector<RecordingTransport::Event> expected{{"send", raw}, {"close", {}}, {"abort", {}}};
    EXPECT_EQ(base->events(), expected);
    EXPECT_EQ(link->underlying(), base);

    base->failSends(std::make_exception_ptr(TransportError::unreachable()));
    auto failed = vt.probe(link->sendPacket({1, 1, Heartbeat{}}));
    EXPECT_THROW(std::rethrow_exception(failed->error), TransportError);
}

// Many senders withholding the same new kind at once: exactly one reports it.
TEST(NegotiatedTransportThreadedTest, ConcurrentWithholdingReportsOnce) {
    std::atomic<int> reports{0};
    auto link = std::make_shared<NegotiatedTransport>(std::make_shared<RecordingTransport>(), 9,
                                                      [&](MessageType) { reports.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([link] {
            asio::io_context io;
            auto body = [link]() -> asio::awaitable<void> {
                for (int i = 0; i < 50; ++i) {
                    Packet packet{uint32_t(i), 0, PathReportMessage{}};
                    co_await link->sendPacket(std::move(packet));
                }
            };
            asio::co_spawn(io, body, asio::detached);
            io.run();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(reports.load(), 1);
}

} // namespace
} // namespace velto
