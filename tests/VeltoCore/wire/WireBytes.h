#pragma once

// Builds packet bytes by hand for codec tests: a header and a body written field by field.

#include "VeltoCore/wire/PacketCodec.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto::test {

struct Body {
    std::vector<uint8_t> bytes;

    Body& u8(uint8_t v) { return put(v, 1); }
    Body& u16(uint16_t v) { return put(v, 2); }
    Body& u32(uint32_t v) { return put(v, 4); }
    Body& u64(uint64_t v) { return put(v, 8); }
    Body& f32(float v) { return put(std::bit_cast<uint32_t>(v), 4); }
    Body& f64(double v) { return put(std::bit_cast<uint64_t>(v), 8); }
    Body& key(uint64_t high = 0, uint64_t low = 0) { return u64(high).u64(low); }
    // A 16-bit length and the bytes, as given (no clipping, no checks).
    Body& text(const std::string& s) {
        u16(uint16_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A 32-bit length and that many zero bytes.
    Body& blob(uint32_t n) {
        u32(n);
        bytes.resize(bytes.size() + n);
        return *this;
    }
    Body& raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }

private:
    Body& put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
};

// Header (version, code, sequence 1, timestamp 0) followed by the body.
inline std::vector<uint8_t> packetBytes(MessageType type, const Body& body, uint8_t version = 10) {
    Body b;
    b.u16(WireFormat::magic).u8(version).u8(uint8_t(type)).u32(1).u64(0);
    b.bytes.insert(b.bytes.end(), body.bytes.begin(), body.bytes.end());
    return b.bytes;
}

// The error that decoding `bytes` throws; fails the test when it decodes.
inline ProtocolError decodeError(const std::vector<uint8_t>& bytes) {
    try {
        PacketCodec::decode(bytes);
    } catch (const ProtocolError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error";
    return ProtocolError::trailingBytes(-1);
}

inline std::vector<uint8_t> bodyOf(const std::vector<uint8_t>& packet) {
    return {packet.begin() + WireFormat::headerSize, packet.end()};
}

} // namespace velto::test
