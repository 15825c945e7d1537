// Decodes arbitrary bytes as a packet. Whatever decodes must re-encode and decode to an equal packet, and
// at the version it arrived with must re-encode to the very same bytes. Decoding into a reused packet (the
// pump's path) must agree with decoding afresh, whatever the reused packet held before.

#include "VeltoCore/wire/PacketCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

namespace {

bool sameBytes(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Two bodies are not sent as they may arrive: a trackpad-dock slot's running byte is always sent as 0, and a
// slider entry is always sent with a 5-byte payload.
bool reencodesExactly(const velto::Payload& p) {
    return !std::holds_alternative<velto::DockRailMessage>(p) &&
           !std::holds_alternative<velto::SliderStateMessage>(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    // Kept across inputs, as the pump keeps it across packets.
    static velto::Packet reused{0, 0, velto::PointerFrame{1, {{1, 1, 1}, {2, 2, 2}}, {}, {}, {}}};
    bool reusedDecoded = true;
    try {
        velto::PacketCodec::decode(input, reused);
    } catch (const velto::ProtocolError&) {
        reusedDecoded = false;
    }
    velto::Packet packet;
    try {
        packet = velto::PacketCodec::decode(input);
    } catch (const velto::ProtocolError&) {
        if (reusedDecoded) {
            std::fprintf(stderr, "decoding into a reused packet accepted what decoding refuses\n");
            std::abort();
        }
        return 0;
    }
    if (!reusedDecoded || !(reused == packet)) {
        std::fprintf(stderr, "decoding into a reused packet disagrees with decoding\n");
        std::abort();
    }

    const uint8_t version = data[2]; // a decoded packet has a full header
    const std::vector<uint8_t> again = velto::PacketCodec::encode(packet, version);
    velto::Packet second;
    try {
        second = velto::PacketCodec::decode(again);
    } catch (const velto::ProtocolError& e) {
        std::fprintf(stderr, "re-encoded packet does not decode: %s\n", e.description().c_str());
        std::abort();
    }
    if (!(second == packet)) {
        std::fprintf(stderr, "round trip changed the packet\n");
        std::abort();
    }
    // Decoding is strict, so what decoded re-encodes to the input itself. (No decoded field can be NaN, so
    // the equality above is exact.)
    if (reencodesExactly(packet.payload) && !sameBytes(again, input)) {
        std::fprintf(stderr, "re-encoding differs from the input\n");
        std::abort();
    }
    return 0;
}
