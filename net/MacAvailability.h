#pragma once

// What the Mac tells browsing phones in its service record (TXT key "st").

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

enum class MacAvailability : uint8_t { ready, pairing, notAccepting, unknown };
inline constexpr std::array<MacAvailability, 4> kAllMacAvailabilities{
    MacAvailability::ready, MacAvailability::pairing, MacAvailability::notAccepting,
    MacAvailability::unknown};

// The case name: the TXT value.
constexpr std::string_view rawValue(MacAvailability availability) {
    switch (availability) {
    case MacAvailability::ready:
        return "ready";
    case MacAvailability::pairing:
        return "pairing";
    case MacAvailability::notAccepting:
        return "notAccepting";
    case MacAvailability::unknown:
        return "unknown";
    }
    return "unknown";
}

constexpr std::optional<MacAvailability> macAvailabilityFromRaw(std::string_view raw) {
    for (auto a : kAllMacAvailabilities)
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

} // namespace velto
