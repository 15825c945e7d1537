#pragma once

// The little-endian writer every packet is built with. It only appends.

#include "VeltoCore/wire/ProtocolError.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velto {

class ByteWriter {
public:
    std::vector<uint8_t> storage;

    ByteWriter() = default;
    // A negative capacity counts as 0.
    explicit ByteWriter(std::ptrdiff_t capacity) {
        if (capacity > 0) storage.reserve(std::size_t(capacity));
    }

    const std::vector<uint8_t>& bytes() const& { return storage; }
    std::vector<uint8_t> bytes() && { return std::move(storage); }
    std::size_t count() const { return storage.size(); }
    // Empties the writer and keeps the capacity, so a caller can reuse one buffer.
    void reset() { storage.clear(); }

    void writeUInt8(uint8_t v) { storage.push_back(v); }
    void writeUInt16(uint16_t v) { appendLittleEndian(v); }
    void writeUInt32(uint32_t v) { appendLittleEndian(v); }
    void writeUInt64(uint64_t v) { appendLittleEndian(v); }
    void writeInt64(int64_t v) { appendLittleEndian(uint64_t(v)); }
    void writeDouble(double v) { appendLittleEndian(std::bit_cast<uint64_t>(v)); }
    void writeFloat(float v) { appendLittleEndian(std::bit_cast<uint32_t>(v)); }

    // A 16-bit length, then the bytes. A longer array is refused, never cut: a cut length would desynchronise
    // every field after it.
    void writeBytes(std::span<const uint8_t> b) {
        if (b.size() > 0xFFFF) throw EncodeError::fieldTooLong("bytes", b.size(), 0xFFFF);
        writeUInt16(uint16_t(b.size()));
        writeRaw(b);
    }
    // A 32-bit length, then the bytes.
    void writeBigBytes(std::span<const uint8_t> b) {
        if (uint64_t(b.size()) > 0xFFFFFFFFull)
            throw EncodeError::fieldTooLong("bigBytes", b.size(), 0xFFFFFFFFull);
        writeUInt32(uint32_t(b.size()));
        writeRaw(b);
    }
    void writeRaw(std::span<const uint8_t> b) { storage.insert(storage.end(), b.begin(), b.end()); }

private:
    template <class T> void appendLittleEndian(T v) {
        const std::size_t at = storage.size();
        storage.resize(at + sizeof(T));
        storeLittleEndian(storage.data() + at, v);
    }

public:
    // Stores into room the caller has already made.
    template <class T> static void storeLittleEndian(uint8_t* p, T v) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, &v, sizeof(T));
        } else {
            for (std::size_t i = 0; i < sizeof(T); ++i)
                p[i] = uint8_t(v >> (8 * i));
        }
    }
};

} // namespace velto
