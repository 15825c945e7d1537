#pragma once

// The first words of a link, before any packet. On the control channel the listener sends the handshake: a
// nonce and the port of its stream channel. On the stream channel the dialer announces the nonce back, which
// pairs the two channels into one link. All little-endian; longer messages are read by their prefix.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velto {

struct LinkHandshake {
    static constexpr std::size_t kSize = 10;
    static constexpr std::size_t kAnnounceSize = 8;

    uint64_t nonce = 0;
    uint16_t streamPort = 0;
    bool operator==(const LinkHandshake&) const = default;

    std::vector<uint8_t> encode() const;
    // ProtocolError::truncated when fewer than kSize bytes.
    static LinkHandshake decode(std::span<const uint8_t> payload);

    static std::vector<uint8_t> announce(uint64_t nonce);
    // ProtocolError::truncated when fewer than kAnnounceSize bytes.
    static uint64_t announcedNonce(std::span<const uint8_t> announce);
};

} // namespace velto
