#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto {

// Cuts a reliable byte stream into length-prefixed frames (u32 little-endian length, then the payload) and
// builds the framed form of one payload. Not synchronised: each reliable receive path owns its own.
class StreamFramer {
public:
    static constexpr uint32_t maximumPacketSize = 4'194'304;

    StreamFramer() = default;

    // Appends the chunk and returns every frame it completed, in stream order. Throws
    // NetError::oversizedFrame as soon as a header announces more than maximumPacketSize; the header stays
    // buffered, so every later call throws again and frames completed in the failing call are lost.
    std::vector<std::vector<uint8_t>> ingest(const std::vector<uint8_t>& chunk);
    std::vector<std::vector<uint8_t>> ingest(const uint8_t* data, std::size_t size);

    // The 4-byte length followed by the payload. The payload must be shorter than 2^32 bytes.
    static std::vector<uint8_t> frame(const std::vector<uint8_t>& payload);

    // Bytes held that do not form a whole frame yet.
    std::size_t bufferedCount() const { return buffer_.size() - start_; }

private:
    std::vector<uint8_t> buffer_;
    // Consumed bytes are dropped lazily so that a chunk of many small frames is not quadratic.
    std::size_t start_ = 0;
};

} // namespace velto
