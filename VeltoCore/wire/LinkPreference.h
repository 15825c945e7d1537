#pragma once

// The link the user asked for. Stored and sent as its raw value 0...4.

#include "VeltoCore/wire/LinkAttempt.h"

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

namespace velto {

enum class LinkPreference : uint8_t { automatic = 0, wired = 1, wifiDirect = 2, wifi = 3, bluetooth = 4 };
inline constexpr std::array<LinkPreference, 5> kAllLinkPreferences{
    LinkPreference::automatic, LinkPreference::wired, LinkPreference::wifiDirect, LinkPreference::wifi,
    LinkPreference::bluetooth};

constexpr std::optional<LinkPreference> linkPreferenceFromRaw(uint8_t raw) {
    if (raw > 4) return std::nullopt;
    return LinkPreference(raw);
}

constexpr std::string_view displayName(LinkPreference preference) {
    switch (preference) {
    case LinkPreference::automatic:
        // The paths this desktop can be reached on; Linux has no peer-to-peer Wi-Fi.
        return "Automatic (cable \u2192 Wi-Fi)";
    case LinkPreference::wired:
        return "Cable only";
    case LinkPreference::wifiDirect:
        return "Wi-Fi Direct only";
    case LinkPreference::wifi:
        return "Wi-Fi only";
    case LinkPreference::bluetooth:
        return "Bluetooth (beta)";
    }
    return "Cable only";
}

// The dial kinds the preference allows, in the order the phone tries them. Automatic never dials Bluetooth
// itself.
constexpr std::span<const LinkAttempt> attempts(LinkPreference preference) {
    const std::span<const LinkAttempt> all(kAllLinkAttempts);
    switch (preference) {
    case LinkPreference::automatic:
        return all.first(3);
    case LinkPreference::wired:
        return all.subspan(0, 1);
    case LinkPreference::wifiDirect:
        return all.subspan(1, 1);
    case LinkPreference::wifi:
        return all.subspan(2, 1);
    case LinkPreference::bluetooth:
        return all.subspan(3, 1);
    }
    return all.first(3);
}

constexpr bool toleratesOtherPaths(LinkPreference preference) {
    return preference == LinkPreference::automatic;
}

// Automatic accepts any attempt, Bluetooth included; the others only their own.
constexpr bool isSatisfied(LinkPreference preference, LinkAttempt attempt) {
    switch (preference) {
    case LinkPreference::automatic:
        return true;
    case LinkPreference::wired:
        return attempt == LinkAttempt::wired;
    case LinkPreference::wifiDirect:
        return attempt == LinkAttempt::wifiDirect;
    case LinkPreference::wifi:
        return attempt == LinkAttempt::wifi;
    case LinkPreference::bluetooth:
        return attempt == LinkAttempt::bluetooth;
    }
    return false;
}

// JSON form: the raw value alone; anything but a number that is a case fails with RecordJsonError.
void to_json(nlohmann::json& json, LinkPreference preference);
void from_json(const nlohmann::json& json, LinkPreference& preference);
void to_json(nlohmann::ordered_json& json, LinkPreference preference);
void from_json(const nlohmann::ordered_json& json, LinkPreference& preference);

} // namespace velto
