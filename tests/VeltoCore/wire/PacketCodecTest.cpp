#include "VeltoCore/wire/PacketCodec.h"

#include "WireBytes.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using test::Body;
using test::decodeError;
using test::packetBytes;
using Bytes = std::vector<uint8_t>;

TEST(PacketCodecTest, HeartbeatGoldenBytes) {
    const Packet p{1, 0, Heartbeat{7}};
    const Bytes expected{0x56, 0x45, 0x0A, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0};
    EXPECT_EQ(PacketCodec::encode(p, WireFormat::version), expected);
    EXPECT_EQ(PacketCodec::decode(expected), p);
}

TEST(PacketCodecTest, HeaderCarriesVersionSequenceAndTimestampUnchanged) {
    const Packet p{0xDEADBEEF, 0x0102030405060708ull, Goodbye{9}};
    const Bytes b = PacketCodec::encode(p, 8);
    EXPECT_EQ(b, (Bytes{0x56, 0x45, 8, 0x7F, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 1, 9}));
    EXPECT_EQ(PacketCodec::decode(b), p);
    EXPECT_EQ(p.remoteSendTime().nanoseconds, 0x0102030405060708ll);
}

TEST(PacketCodecTest, EncodeIntoAppendsToAReusedWriter) {
    ByteWriter w(64);
    PacketCodec::encode({1, 0, Heartbeat{7}}, 10, w);
    PacketCodec::encode({2, 0, Heartbeat{8}}, 10, w);
    EXPECT_EQ(w.count(), 40u);
}

TEST(PacketCodecTest, DecodeIntoAgreesWithDecodeAndReusesFrameStorage) {
    PointerFrame big{3, {}, ButtonMask::left(), ModifierMask::shift(), {1, 2, 3}};
    for (int i = 0; i < 64; ++i)
        big.samples.push_back({uint64_t(i) + 1, float(i), -float(i)});
    const Packet packets[] = {
        {5, 77, big},
        {6, 78, PointerFrame{4, {{9, 1.5f, 2.5f}}, {}, {}, {}}},
        {7, 79, Heartbeat{1}},
        {8, 80, PointerFrame{5, {}, ButtonMask::right(), {}, {}}},
    };
    Packet into;
    for (const auto& p : packets) {
        PacketCodec::decode(PacketCodec::encode(p, WireFormat::version), into);
        EXPECT_EQ(into, p);
        EXPECT_EQ(into, PacketCodec::decode(PacketCodec::encode(p, WireFormat::version)));
    }
    // A frame following a frame decodes into the same storage.
    PacketCodec::decode(PacketCodec::encode(packets[0], WireFormat::version), into);
    const PointerSample* reused = std::get<PointerFrame>(into.payload).samples.data();
    PacketCodec::decode(PacketCodec::encode(packets[1], WireFormat::version), into);
    EXPECT_EQ(std::get<PointerFrame>(into.payload).samples.data(), reused);

    // Failures are the same as decode's.
    Bytes bad = PacketCodec::encode(packets[1], WireFormat::version);
    bad.push_back(0);
    EXPECT_THROW(PacketCodec::decode(bad, into), ProtocolError);
    bad.pop_back();
    bad[bad.size() - 1] = 0xFF; // the sample's y becomes NaN
    bad[bad.size() - 2] = 0xFF;
    EXPECT_THROW(PacketCodec::decode(bad, into), ProtocolError);
}

struct HeaderCase {
    const char* what;
    Bytes bytes;
    ProtocolError expected;
};

TEST(PacketCodecTest, HeaderFailuresInOrder) {
    const HeaderCase cases[] = {
        {"empty", {}, ProtocolError::truncated(2, 0)},
        {"one byte", {0x56}, ProtocolError::truncated(2, 1)},
        {"bad magic", {0x12, 0x34, 0x0A, 0x20}, ProtocolError::badMagic(0x3412)},
        {"bad magic alone", {0x12, 0x34}, ProtocolError::badMagic(0x3412)},
        {"no version", {0x56, 0x45}, ProtocolError::truncated(1, 0)},
        {"version 7", {0x56, 0x45, 7, 0x20}, ProtocolError::unsupportedVersion(7)},
        {"version 11", {0x56, 0x45, 11}, ProtocolError::unsupportedVersion(11)},
        {"no code", {0x56, 0x45, 0x0A}, ProtocolError::truncated(1, 0)},
        {"code 0x05", {0x56, 0x45, 0x0A, 0x05}, ProtocolError::unknownMessageType(0x05)},
        {"code 0x80", {0x56, 0x45, 0x0A, 0x80}, ProtocolError::unknownMessageType(0x80)},
        {"no sequence", {0x56, 0x45, 0x0A, 0x20, 1, 0}, ProtocolError::truncated(4, 2)},
        {"no timestamp", {0x56, 0x45, 0x0A, 0x20, 1, 0, 0, 0}, ProtocolError::truncated(8, 0)},
        {"no body", packetBytes(MessageType::heartbeat, Body{}), ProtocolError::truncated(4, 0)},
        {"trailing byte", packetBytes(MessageType::goodbye, Body{}.u8(1).u8(0)),
         ProtocolError::trailingBytes(1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeError(c.bytes), c.expected) << c.what;
}

TEST(PacketCodecTest, AcceptedVersionsDecodeAlike) {
    const Body body = Body{}.u32(42);
    const Packet expected{1, 0, Heartbeat{42}};
    for (uint8_t v : {8, 9, 10})
        EXPECT_EQ(PacketCodec::decode(packetBytes(MessageType::heartbeat, body, v)), expected);
}

TEST(PacketCodecTest, BodyFailureHidesTheHeader) {
    const auto e = decodeError(packetBytes(MessageType::deckRequest, Body{}.u8(9)));
    EXPECT_EQ(e, ProtocolError::malformedField("deckRequest.page"));
}

TEST(PacketCodecTest, DisplayNamesAreClippedAtAWholeScalar) {
    const auto nameSent = [](const std::string& name) {
        Hello h;
        h.deviceName = name;
        h.surfaceSize = {390, 844};
        const Packet decoded = PacketCodec::decode(PacketCodec::encode({1, 0, h}, 10));
        return std::get<Hello>(decoded.payload).deviceName;
    };
    EXPECT_EQ(nameSent(std::string(129, 'a')), std::string(128, 'a'));
    std::string threeByte;
    for (int i = 0; i < 43; ++i)
        threeByte += "\xE2\x82\xAC"; // €
    ASSERT_EQ(threeByte.size(), 129u);
    EXPECT_EQ(nameSent(threeByte), threeByte.substr(0, 126));
    // A four-byte scalar straddling the limit is dropped whole.
    EXPECT_EQ(nameSent(std::string(126, 'a') + "\xF0\x9F\x98\x80"), std::string(126, 'a'));
}

} // namespace
} // namespace velto
