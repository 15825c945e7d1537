#pragma once

// The link enumerations that travel inside messages, with their one-byte wire forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// What physically carries a link.
enum class LinkMedium : uint8_t {
    unknown = 0,
    wifi = 1,
    peerToPeerWiFi = 2,
    wiredEthernet = 3,
    cellular = 4,
    loopback = 5,
    bluetooth = 6,
};
inline constexpr std::array<LinkMedium, 7> kAllLinkMediums{
    LinkMedium::unknown,  LinkMedium::wifi,     LinkMedium::peerToPeerWiFi, LinkMedium::wiredEthernet,
    LinkMedium::cellular, LinkMedium::loopback, LinkMedium::bluetooth};
constexpr std::optional<LinkMedium> linkMediumFromRaw(uint8_t raw) {
    if (raw > 6) return std::nullopt;
    return LinkMedium(raw);
}
constexpr uint8_t wireValue(LinkMedium m) {
    return uint8_t(m);
}

// What the user asked for; stored as 0...4.
enum class LinkPreference : uint8_t { automatic = 0, wired = 1, wifiDirect = 2, wifi = 3, bluetooth = 4 };
inline constexpr std::array<LinkPreference, 5> kAllLinkPreferences{
    LinkPreference::automatic, LinkPreference::wired, LinkPreference::wifiDirect, LinkPreference::wifi,
    LinkPreference::bluetooth};
constexpr std::optional<LinkPreference> linkPreferenceFromRaw(uint8_t raw) {
    if (raw > 4) return std::nullopt;
    return LinkPreference(raw);
}

// Which kind of dial the phone made. Its raw value is the case name; on the wire it is its position plus one.
enum class LinkAttempt : uint8_t { wired, wifiDirect, wifi, bluetooth };
inline constexpr std::array<LinkAttempt, 4> kAllLinkAttempts{LinkAttempt::wired, LinkAttempt::wifiDirect,
                                                             LinkAttempt::wifi, LinkAttempt::bluetooth};
constexpr uint8_t wireValue(LinkAttempt a) {
    return uint8_t(uint8_t(a) + 1);
}
// 0 stands for no attempt; 5 and above name nothing.
constexpr std::optional<LinkAttempt> linkAttemptFromWire(uint8_t wire) {
    if (wire < 1 || wire > 4) return std::nullopt;
    return LinkAttempt(wire - 1);
}
constexpr std::string_view rawValue(LinkAttempt a) {
    switch (a) {
    case LinkAttempt::wired:
        return "wired";
    case LinkAttempt::wifiDirect:
        return "wifiDirect";
    case LinkAttempt::wifi:
        return "wifi";
    case LinkAttempt::bluetooth:
        return "bluetooth";
    }
    return {};
}
constexpr std::optional<LinkAttempt> linkAttemptFromRaw(std::string_view raw) {
    for (LinkAttempt a : kAllLinkAttempts)
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

} // namespace velto
