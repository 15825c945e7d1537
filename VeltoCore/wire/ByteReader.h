#pragma once

// The bounds-checked little-endian reader every packet is parsed with. Every read checks that its bytes are
// there before it takes them; a shortfall is ProtocolError::truncated and leaves the offset where it was.
// The reader views its input: the caller keeps the bytes alive while it reads.

#include "VeltoCore/wire/ProtocolError.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velto {

class ByteReader {
public:
    std::span<const uint8_t> bytes;
    std::ptrdiff_t offset = 0;

    explicit ByteReader(std::span<const uint8_t> input, std::ptrdiff_t start = 0)
        : bytes(input) {
        offset = start < 0 ? 0 : start > std::ptrdiff_t(input.size()) ? std::ptrdiff_t(input.size()) : start;
    }

    std::ptrdiff_t remaining() const { return std::ptrdiff_t(bytes.size()) - offset; }
    bool isAtEnd() const { return remaining() == 0; }

    void skip(std::ptrdiff_t n) { take(n); }
    uint8_t readUInt8() {
        require(1);
        return bytes[std::size_t(offset++)];
    }
    uint16_t readUInt16() { return readLittleEndian<uint16_t>(); }
    uint32_t readUInt32() { return readLittleEndian<uint32_t>(); }
    uint64_t readUInt64() { return readLittleEndian<uint64_t>(); }
    int64_t readInt64() { return int64_t(readUInt64()); }
    double readDouble() { return std::bit_cast<double>(readUInt64()); }
    float readFloat() { return std::bit_cast<float>(readUInt32()); }

    // A 16-bit length, then that many bytes, as a new array.
    std::vector<uint8_t> readBytes() {
        auto view = readBytesView();
        return {view.begin(), view.end()};
    }
    // A 32-bit length, checked against the ceiling before the body is looked for, then the bytes.
    std::vector<uint8_t> readBigBytes(uint64_t maximum) {
        const uint32_t length = readUInt32();
        if (length > maximum) throw ProtocolError::malformedField("blob exceeds its ceiling");
        auto view = take(std::ptrdiff_t(length));
        return {view.begin(), view.end()};
    }
    std::vector<uint8_t> readRaw(std::ptrdiff_t n) {
        auto view = take(n);
        return {view.begin(), view.end()};
    }

    // As readBytes(), without the copy: the view aliases the input.
    std::span<const uint8_t> readBytesView() {
        const uint16_t length = readUInt16();
        return take(length);
    }
    std::span<const uint8_t> take(std::ptrdiff_t n) {
        require(n);
        auto view = bytes.subspan(std::size_t(offset), std::size_t(n));
        offset += n;
        return view;
    }

private:
    void require(std::ptrdiff_t n) const {
        if (n < 0 || remaining() < n) throw ProtocolError::truncated(n, remaining());
    }
    template <class T> T readLittleEndian() {
        require(sizeof(T));
        T v = loadLittleEndian<T>(bytes.data() + offset);
        offset += std::ptrdiff_t(sizeof(T));
        return v;
    }

public:
    // An unchecked little-endian load, for callers that have checked the whole run is present.
    template <class T> static T loadLittleEndian(const uint8_t* p) {
        T v;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, p, sizeof(T));
        } else {
            v = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                v |= T(T(p[i]) << (8 * i));
        }
        return v;
    }
};

} // namespace velto
