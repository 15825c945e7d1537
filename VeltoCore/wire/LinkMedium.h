#pragma once

// What physically carries a link. Travels as its one-byte raw value.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

enum class LinkMedium : uint8_t {
    unknown = 0,
    wifi = 1,
    peerToPeerWiFi = 2,
    wiredEthernet = 3,
    cellular = 4,
    loopback = 5,
    bluetooth = 6,
};
inline constexpr std::array<LinkMedium, 7> kAllLinkMedia{
    LinkMedium::unknown,  LinkMedium::wifi,     LinkMedium::peerToPeerWiFi, LinkMedium::wiredEthernet,
    LinkMedium::cellular, LinkMedium::loopback, LinkMedium::bluetooth};

constexpr std::optional<LinkMedium> linkMediumFromRaw(uint8_t raw) {
    if (raw > 6) return std::nullopt;
    return LinkMedium(raw);
}
constexpr uint8_t wireValue(LinkMedium medium) {
    return uint8_t(medium);
}

constexpr std::string_view displayName(LinkMedium medium) {
    switch (medium) {
    case LinkMedium::unknown:
        return "Unknown";
    case LinkMedium::wifi:
        return "Wi-Fi";
    case LinkMedium::peerToPeerWiFi:
        return "Peer-to-peer Wi-Fi (AWDL)";
    case LinkMedium::wiredEthernet:
        return "Wired Ethernet";
    case LinkMedium::cellular:
        return "Cellular";
    case LinkMedium::loopback:
        return "Loopback (same machine)";
    case LinkMedium::bluetooth:
        return "Bluetooth";
    }
    return "Unknown";
}

} // namespace velto
