#include "VeltoCore/wire/ByteReader.h"
#include "VeltoCore/wire/ByteWriter.h"

#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteWriterTest, LittleEndianIntegersAndFloatBits) {
    ByteWriter w;
    w.writeUInt16(0x4556);
    EXPECT_EQ(w.bytes(), (Bytes{0x56, 0x45}));
    w.reset();
    w.writeUInt32(1);
    EXPECT_EQ(w.bytes(), (Bytes{1, 0, 0, 0}));
    w.reset();
    w.writeUInt64(258);
    EXPECT_EQ(w.bytes(), (Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
    w.reset();
    w.writeFloat(1.0f);
    EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0x80, 0x3F}));
    w.reset();
    w.writeDouble(-0.0);
    EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
    ByteReader r(w.bytes());
    const double back = r.readDouble();
    EXPECT_EQ(back, 0.0);
    EXPECT_TRUE(std::signbit(back));
    w.reset();
    w.writeInt64(-1);
    EXPECT_EQ(w.bytes(), Bytes(8, 0xFF));
}

TEST(ByteWriterTest, ResetKeepsCapacityAndNegativeCapacityIsEmpty) {
    ByteWriter w(64);
    w.writeUInt64(1);
    w.reset();
    EXPECT_EQ(w.count(), 0u);
    EXPECT_GE(w.storage.capacity(), 64u);
    ByteWriter none(-5);
    EXPECT_EQ(none.count(), 0u);
}

TEST(ByteWriterTest, NanPayloadSurvives) {
    const uint32_t bits = 0x7FC01234;
    ByteWriter w;
    w.writeFloat(std::bit_cast<float>(bits));
    ByteReader r(w.bytes());
    EXPECT_EQ(std::bit_cast<uint32_t>(r.readFloat()), bits);
}

TEST(ByteWriterTest, EmptyAndOversizedByteArrays) {
    ByteWriter w;
    w.writeBytes({});
    EXPECT_EQ(w.bytes(), (Bytes{0, 0}));
    ByteReader r(w.bytes());
    EXPECT_TRUE(r.readBytes().empty());
    EXPECT_TRUE(r.isAtEnd());

    // Longer than the 16-bit prefix can say: refused, nothing written.
    ByteWriter big;
    const Bytes tooLong(65536, 1);
    EXPECT_THROW(big.writeBytes(tooLong), EncodeError);
    EXPECT_EQ(big.count(), 0u);
    big.writeBytes(Bytes(65535, 1));
    EXPECT_EQ(big.count(), 65537u);
}

ProtocolError readError(auto&& read) {
    try {
        read();
    } catch (const ProtocolError& e) {
        return e;
    }
    ADD_FAILURE() << "read did not fail";
    return ProtocolError::trailingBytes(-1);
}

TEST(ByteReaderTest, ShortfallsAreTruncatedAndLeaveTheOffset) {
    const Bytes three{1, 2, 3};
    ByteReader r(three);
    EXPECT_EQ(readError([&] { r.readUInt32(); }), ProtocolError::truncated(4, 3));
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(readError([&] { r.readUInt64(); }), ProtocolError::truncated(8, 3));
    EXPECT_EQ(readError([&] { r.skip(4); }), ProtocolError::truncated(4, 3));
    EXPECT_EQ(readError([&] { r.readRaw(5); }), ProtocolError::truncated(5, 3));
    EXPECT_EQ(r.readUInt16(), 0x0201);
    EXPECT_EQ(readError([&] { r.readUInt16(); }), ProtocolError::truncated(2, 1));
    EXPECT_EQ(r.readUInt8(), 3);
    EXPECT_EQ(readError([&] { r.readUInt8(); }), ProtocolError::truncated(1, 0));

    const Bytes shortBody{0x05, 0x00, 0x41, 0x42};
    ByteReader b(shortBody);
    EXPECT_EQ(readError([&] { b.readBytes(); }), ProtocolError::truncated(5, 2));
    EXPECT_EQ(b.offset, 2); // just after the length
}

TEST(ByteReaderTest, BigBytesCheckTheCeilingBeforeTheBody) {
    const Bytes five{5, 0, 0, 0};
    {
        ByteReader r(five);
        const auto e = readError([&] { r.readBigBytes(4); });
        EXPECT_EQ(e.kind(), ProtocolError::Kind::malformedField);
        EXPECT_EQ(e.label(), "blob exceeds its ceiling");
    }
    {
        ByteReader r(five);
        EXPECT_EQ(readError([&] { r.readBigBytes(5); }), ProtocolError::truncated(5, 0));
    }
    const Bytes four{4, 0, 0, 0, 9, 8, 7, 6};
    ByteReader r(four);
    EXPECT_EQ(r.readBigBytes(4), (Bytes{9, 8, 7, 6}));
    EXPECT_TRUE(r.isAtEnd());

    // A huge announced length is refused without allocating it.
    const Bytes huge{0xFF, 0xFF, 0xFF, 0xFF};
    ByteReader h(huge);
    EXPECT_EQ(readError([&] { h.readBigBytes(0xFFFFFFFFull); }), ProtocolError::truncated(0xFFFFFFFFll, 0));
}

TEST(ByteReaderTest, EdgesOfAnEmptyInput) {
    ByteReader r(Bytes{});
    EXPECT_TRUE(r.isAtEnd());
    r.skip(0);
    EXPECT_EQ(r.remaining(), 0);
    const Bytes one{7};
    ByteReader at(one, 1);
    EXPECT_TRUE(at.isAtEnd());
}

TEST(ByteReaderTest, CopiesDoNotAliasTheInput) {
    Bytes input{2, 0, 'h', 'i'};
    ByteReader r(input);
    const Bytes copy = r.readBytes();
    input[2] = 'X';
    EXPECT_EQ(copy, (Bytes{'h', 'i'}));
}

TEST(ProtocolErrorTest, DescriptionsAndAccessors) {
    EXPECT_EQ(ProtocolError::unsupportedVersion(7).description(), "unsupportedVersion(7)");
    EXPECT_EQ(ProtocolError::truncated(4, 3).description(), "truncated(needed: 4, available: 3)");
    EXPECT_EQ(ProtocolError::badMagic(0x3412).description(), "badMagic(13330)");
    EXPECT_EQ(ProtocolError::unknownMessageType(5).description(), "unknownMessageType(5)");
    EXPECT_EQ(ProtocolError::malformedField("hello.deviceName").description(),
              "malformedField(\"hello.deviceName\")");
    EXPECT_EQ(ProtocolError::trailingBytes(1).description(), "trailingBytes(1)");
    const auto wrong =
        ProtocolError::wrongChannel(MessageType::pointerFrame, Channel::reliable, Channel::unreliable);
    EXPECT_EQ(wrong.description(), "wrongChannel(pointerFrame, actual: reliable, expected: unreliable)");
    EXPECT_EQ(wrong.kind(), ProtocolError::Kind::wrongChannel);
    EXPECT_EQ(wrong.messageType(), MessageType::pointerFrame);
    EXPECT_EQ(wrong.actual(), Channel::reliable);
    EXPECT_EQ(wrong.expected(), Channel::unreliable);
    EXPECT_EQ(ProtocolError::unsupportedVersion(7).value(), 7u);
    EXPECT_NE(ProtocolError::unsupportedVersion(7), ProtocolError::unknownMessageType(7));
    EXPECT_NE(ProtocolError::malformedField("a"), ProtocolError::malformedField("b"));
    EXPECT_EQ(EncodeError::fieldTooLong("pairingChallenge.nonce", 70000, 65535).description(),
              "fieldTooLong(\"pairingChallenge.nonce\", length: 70000, limit: 65535)");
}

} // namespace
} // namespace velto
