/*
 * Exercises length-prefixed framing, where a four-byte little-endian count precedes that many
 * payload bytes. The tests build wire bytes by hand, feed them to a framer in pieces, and compare
 * both the frames each call returns and the bytes still buffered afterwards. An oversized length
 * is checked for its error details and for its lasting effect on the framer. The last tests check
 * the bytes that frame produces and send its output back through ingest.
 */
#include "net/StreamFramer.h"

#include "net/NetError.h"

#include <gtest/gtest.h>
#include <numeric>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: 3 becomes 03 00 00 00 and 0x400001 becomes 01 00 40 00. Each cast keeps the low
// eight bits of its shifted value.
Bytes header(uint32_t n) {
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ChunkCase {
    const char* name;
    std::vector<Bytes> chunks;              // fed in order
    std::vector<std::vector<Bytes>> frames; // what each call returns
    // Counts header bytes as well as payload: a header of 2 followed by 'y' alone leaves 4 + 1 =
    // 5.
    std::size_t buffered;                   // left over at the end
};

TEST(StreamFramerTest, CutsChunksIntoFrames) {
    const Bytes abc{'a', 'b', 'c'};
    const std::vector<ChunkCase> cases{
        {"whole frame", {concat({header(3), abc})}, {{abc}}, 0},
        {"byte by byte, split inside the header",
         {{3}, {0}, {0}, {0}, {'a'}, {'b'}, {'c'}},
         {{}, {}, {}, {}, {}, {}, {abc}},
         0},
        {"several frames and the start of another",
         {concat({header(3), abc, header(1), {'x'}, header(2), {'y'}})},
         {{abc, {'x'}}},
         5},
        {"zero length consumes four bytes", {concat({header(0), header(1)})}, {{Bytes{}}}, 4},
        {"empty chunk changes nothing", {{}, header(0)}, {{}, {Bytes{}}}, 0},
        {"largest length is accepted and waits", {header(StreamFramer::maximumPacketSize)}, {{}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFramer framer;
        // The loop below indexes both lists with the same i, so unequal sizes must end the test
        // before frames is read past its end.
        ASSERT_EQ(c.chunks.size(), c.frames.size());
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(framer.ingest(c.chunks[i]), c.frames[i]);
        EXPECT_EQ(framer.bufferedCount(), c.buffered);
    }
}

TEST(StreamFramerTest, OversizedHeaderThrowsForEverAndDropsFramesOfThatCall) {
    StreamFramer framer;
    // Two complete frames, 'a' and an empty one, precede the bad length. The exception replaces
    // the return value, so the caller receives neither of them.
    const Bytes chunk = concat({header(1), {'a'}, header(0), header(StreamFramer::maximumPacketSize + 1)});
    try {
        framer.ingest(chunk);
        FAIL() << "no error";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), NetError::Case::oversizedFrame);
        EXPECT_EQ(e.length(), 4'194'305);
        EXPECT_EQ(e.description(), "oversizedFrame(4194305)");
    }
    // The error sticks: an empty chunk, or one too short to hold a header, throws as well.
    EXPECT_THROW(framer.ingest(Bytes{}), NetError);
    EXPECT_THROW(framer.ingest(Bytes{1, 2, 3}), NetError);
}

TEST(StreamFramerTest, OversizedIsRefusedBeforeAnyPayloadArrives) {
    StreamFramer framer;
    // Three header bytes cannot be judged yet. The fourth completes 0x00400001, or 4194305, which
    // is one above the limit.
    EXPECT_TRUE(framer.ingest(Bytes{0x01, 0x00, 0x40}).empty());
    EXPECT_THROW(framer.ingest(Bytes{0x00}), NetError); // 0x400001
}

TEST(StreamFramerTest, FrameLayout) {
    EXPECT_EQ(StreamFramer::frame({}), (Bytes{0, 0, 0, 0}));
    Bytes handshake(10);
    std::iota(handshake.begin(), handshake.end(), uint8_t(1));
    EXPECT_EQ(StreamFramer::frame(handshake), concat({Bytes{0x0A, 0, 0, 0}, handshake}));
}

TEST(StreamFramerTest, RoundTripsUpToTheLimit) {
    // 65'537 is 0x010001, so the third length byte is in use; size 0 must still yield one frame,
    // an empty one.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65'537),
                             std::size_t(StreamFramer::maximumPacketSize)}) {
        Bytes payload(size);
        // The pattern repeats every 256 bytes, and 4093 is no multiple of that, so a lost or
        // swapped piece changes the payload.
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = uint8_t(i * 31 + 7);
        StreamFramer framer;
        const Bytes framed = StreamFramer::frame(payload);
        // Feed in uneven pieces so frames straddle chunk boundaries.
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < framed.size();) {
            // For 65'537 the framed size is 65'541: sixteen pieces of 4093 bytes and a last one of
            // 53.
            const std::size_t n = std::min<std::size_t>(framed.size() - at, 4093);
            for (auto& f : framer.ingest(framed.data() + at, n))
                got.push_back(std::move(f));
            at += n;
        }
        ASSERT_EQ(got.size(), 1u) << size;
        EXPECT_EQ(got[0], payload) << size;
        EXPECT_EQ(framer.bufferedCount(), 0u);
    }
}

} // namespace
} // namespace velto
