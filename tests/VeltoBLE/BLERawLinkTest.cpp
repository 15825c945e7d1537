// The raw link: framing of the reliable lane, the unreliable lane, and how the link ends.

#include "VeltoBLE/BLERawLink.h"

#include "tests/support/LinkChecks.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using test::VirtualTime;

// A frame's length field alone.
Bytes header(uint32_t n) {
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

// A link whose maker records what it was handed.
struct RecordedLink {
    RecordedLink() {
        BLERawLink::Plumbing plumbing;
        plumbing.sendReliable = [this](Bytes bytes) -> asio::awaitable<void> {
            reliableSent.push_back(std::move(bytes));
            co_return;
        };
        plumbing.sendUnreliable = [this](Bytes bytes) { unreliableSent.push_back(std::move(bytes)); };
        plumbing.end = [this](bool closed) { ends.push_back(closed); };
        link = std::make_shared<BLERawLink>("iPhone", std::move(plumbing));
    }
    // Everything the link has for a receiver now, and how the next receive ended.
    std::vector<Datagram> drain(std::exception_ptr* last = nullptr) {
        std::vector<Datagram> out;
        for (int i = 0; i < 100; ++i) {
            auto p = vt.probe(link->receive());
            if (!p->finished) {
                p->cancel();
                vt.runUntilIdle();
                break;
            }
            if (p->error) {
                if (last) *last = p->error;
                break;
            }
            out.push_back(*p->value);
        }
        return out;
    }

    VirtualTime vt;
    std::shared_ptr<BLERawLink> link;
    std::vector<Bytes> reliableSent;
    std::vector<Bytes> unreliableSent;
    std::vector<bool> ends;
};

struct LinkFixture : ::testing::Test, RecordedLink {};

struct ReassemblyCase {
    const char* name;
    std::vector<Bytes> writes;
    // Reliable datagrams available after each write.
    std::vector<std::vector<Bytes>> after;
};

TEST_F(LinkFixture, ReliableWritesAreReassembledIntoFramesInOrder) {
    const Bytes six{1, 2, 3, 4, 5, 6};
    const Bytes frame = test::joined({header(6), six});
    const std::vector<ReassemblyCase> cases{
        {"one frame over writes of 3 and 7 bytes",
         {Bytes(frame.begin(), frame.begin() + 3), Bytes(frame.begin() + 3, frame.end())},
         {{}, {six}}},
        {"two frames and the start of a third, then its rest",
         {test::joined({header(1), {9}, header(2), {8, 7}, {3, 0}}), test::joined({{0, 0}, {1, 2, 3}})},
         {{{9}, {8, 7}}, {{1, 2, 3}}}},
        {"an empty frame", {header(0)}, {{Bytes{}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedLink f;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            f.link->receiveReliable(c.writes[i]);
            std::vector<Bytes> got;
            for (auto& d : f.drain()) {
                EXPECT_EQ(d.channel, Channel::reliable);
                got.push_back(d.bytes);
            }
            EXPECT_EQ(got, c.after[i]) << "after write " << i;
        }
    }
}

TEST_F(LinkFixture, AnOversizedFrameEndsTheLinkInsteadOfBufferingWithoutLimit) {
    link->receiveReliable(test::joined({header(2), {1, 2}}));
    link->receiveUnreliable({7});
    link->receiveReliable(header(4'194'305));
    EXPECT_EQ(ends, std::vector<bool>{false});
    // Later chunks reach nothing and are not kept.
    link->receiveReliable(Bytes(1000, 0));
    link->receiveUnreliable({8});

    std::exception_ptr last;
    const auto got = drain(&last);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Datagram(Channel::reliable, {1, 2}));
    EXPECT_EQ(got[1], Datagram(Channel::unreliable, {7}));
    EXPECT_TRUE(test::failsClosed(last));
    auto send = vt.probe(link->sendDatagram(Datagram(Channel::reliable, {1})));
    EXPECT_TRUE(test::failsClosed(send->error));
    vt.probe(link->close());
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(LinkFixture, SendsFrameTheReliableLaneAndPassTheUnreliableOneThrough) {
    vt.probe(link->sendDatagram(Datagram(Channel::reliable, {0xA, 0xB, 0xC})));
    vt.probe(link->sendDatagram(Datagram(Channel::unreliable, Bytes(600, 1))));
    EXPECT_EQ(reliableSent, (std::vector<Bytes>{{3, 0, 0, 0, 0xA, 0xB, 0xC}}));
    // No size check at this level: the maker drops what does not fit.
    EXPECT_EQ(unreliableSent, (std::vector<Bytes>{Bytes(600, 1)}));
}

TEST_F(LinkFixture, CloseKeepsWhatArrivedAbortDiscardsItAndOnlyTheFirstEndCounts) {
    link->receiveUnreliable({1});
    vt.probe(link->close());
    vt.probe(link->abort());
    EXPECT_EQ(ends, std::vector<bool>{true});
    std::exception_ptr last;
    EXPECT_EQ(drain(&last), (std::vector<Datagram>{Datagram(Channel::unreliable, {1})}));
    EXPECT_TRUE(test::failsClosed(last));
    auto send = vt.probe(link->sendDatagram(Datagram(Channel::unreliable, {1})));
    EXPECT_TRUE(test::failsClosed(send->error));

    RecordedLink aborted;
    aborted.link->receiveUnreliable({1});
    aborted.vt.probe(aborted.link->abort());
    EXPECT_EQ(aborted.ends, std::vector<bool>{false});
    std::exception_ptr abortedLast;
    EXPECT_TRUE(aborted.drain(&abortedLast).empty());
    EXPECT_TRUE(test::failsClosed(abortedLast));
}

TEST_F(LinkFixture, TheMakerFinishingTheInboundSideEndsReceivesButNotTheLink) {
    link->receiveUnreliable({1});
    link->finishInbound();
    std::exception_ptr last;
    EXPECT_EQ(drain(&last).size(), 1u);
    EXPECT_TRUE(test::failsClosed(last));
    // Sends still go to the maker, which decides; the end is still reported once.
    vt.probe(link->sendDatagram(Datagram(Channel::reliable, {1})));
    EXPECT_EQ(reliableSent.size(), 1u);
    vt.probe(link->abort());
    EXPECT_EQ(ends, std::vector<bool>{false});
}

TEST_F(LinkFixture, ReportsABluetoothPathToThePeer) {
    const auto path = link->path();
    EXPECT_EQ(path.medium, LinkMedium::bluetooth);
    EXPECT_EQ(path.remoteAddress, "iPhone");
    EXPECT_FALSE(path.interfaceName);
    EXPECT_FALSE(path.remoteHostForDial);
    EXPECT_FALSE(path.isExpensive || path.isConstrained);
}

} // namespace
} // namespace velto
