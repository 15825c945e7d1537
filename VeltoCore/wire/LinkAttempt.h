#pragma once

// Which kind of link a dial used. Named by its case name; on the wire its position plus one (0: no attempt).

#include "VeltoCore/base/Timestamp.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

enum class LinkAttempt : uint8_t { wired, wifiDirect, wifi, bluetooth };
inline constexpr std::array<LinkAttempt, 4> kAllLinkAttempts{LinkAttempt::wired, LinkAttempt::wifiDirect,
                                                             LinkAttempt::wifi, LinkAttempt::bluetooth};

constexpr std::string_view rawValue(LinkAttempt attempt) {
    switch (attempt) {
    case LinkAttempt::wired:
        return "wired";
    case LinkAttempt::wifiDirect:
        return "wifiDirect";
    case LinkAttempt::wifi:
        return "wifi";
    case LinkAttempt::bluetooth:
        return "bluetooth";
    }
    return "wired";
}
// Exact, case-sensitive.
constexpr std::optional<LinkAttempt> linkAttemptFromRaw(std::string_view raw) {
    for (LinkAttempt a : kAllLinkAttempts)
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

constexpr uint8_t wireValue(LinkAttempt attempt) {
    return uint8_t(uint8_t(attempt) + 1);
}
constexpr std::optional<LinkAttempt> linkAttemptFromWire(uint8_t wire) {
    if (wire < 1 || wire > 4) return std::nullopt;
    return LinkAttempt(wire - 1);
}

constexpr std::string_view displayName(LinkAttempt attempt) {
    switch (attempt) {
    case LinkAttempt::wired:
        return "cable";
    case LinkAttempt::wifiDirect:
        return "Wi-Fi Direct";
    case LinkAttempt::wifi:
        return "Wi-Fi";
    case LinkAttempt::bluetooth:
        return "Bluetooth";
    }
    return "cable";
}

// How long one dial of this kind may take.
constexpr Duration timeout(LinkAttempt attempt) {
    using std::chrono::seconds;
    switch (attempt) {
    case LinkAttempt::wired:
        return seconds(3);
    case LinkAttempt::wifiDirect:
    case LinkAttempt::wifi:
        return seconds(6);
    case LinkAttempt::bluetooth:
        return seconds(10);
    }
    return seconds(6);
}

} // namespace velto
