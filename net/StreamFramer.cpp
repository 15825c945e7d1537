#include "net/StreamFramer.h"

#include "VeltoCore/wire/ByteReader.h"
#include "VeltoCore/wire/ByteWriter.h"
#include "net/NetError.h"

#include <cassert>
#include <cstring>

namespace velto {

std::vector<std::vector<uint8_t>> StreamFramer::ingest(const std::vector<uint8_t>& chunk) {
    return ingest(chunk.data(), chunk.size());
}

std::vector<std::vector<uint8_t>> StreamFramer::ingest(const uint8_t* data, std::size_t size) {
    if (size > 0) buffer_.insert(buffer_.end(), data, data + size);
    std::vector<std::vector<uint8_t>> frames;
    std::size_t at = start_;
    while (buffer_.size() - at >= 4) {
        const uint8_t* h = buffer_.data() + at;
        const uint32_t length = ByteReader::loadLittleEndian<uint32_t>(h);
        if (length > maximumPacketSize) {
            // Completed frames of this call go with the error; the bad header stays at the front.
            start_ = at;
            throw NetError::oversizedFrame(int64_t(length));
        }
        if (buffer_.size() - at - 4 < length) break;
        frames.emplace_back(h + 4, h + 4 + length);
        at += 4 + std::size_t(length);
    }
    start_ = at;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    return frames;
}

std::vector<uint8_t> StreamFramer::frame(const std::vector<uint8_t>& payload) {
    assert(payload.size() <= 0xFFFF'FFFFull);
    const auto length = uint32_t(payload.size());
    ByteWriter out{std::ptrdiff_t(4 + payload.size())};
    out.writeUInt32(length);
    out.writeRaw(payload);
    return std::move(out).bytes();
}

} // namespace velto
