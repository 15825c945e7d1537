#pragma once

// The media keys a deck key can post, stored as the system's media key type numbers.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace velto {

enum class DeckMediaKey : uint8_t { playPause = 16, next = 17, previous = 18, mute = 7 };
inline constexpr std::array<DeckMediaKey, 4> kAllDeckMediaKeys{DeckMediaKey::playPause, DeckMediaKey::next,
                                                               DeckMediaKey::previous, DeckMediaKey::mute};

constexpr std::optional<DeckMediaKey> deckMediaKeyFromRaw(uint64_t raw) {
    for (const DeckMediaKey key : kAllDeckMediaKeys)
        if (uint64_t(key) == raw) return key;
    return std::nullopt;
}

std::string_view title(DeckMediaKey key);

// Stored as the bare number.
void to_json(nlohmann::ordered_json& j, DeckMediaKey key);
// A number of no case is dataCorrupted, a non-number typeMismatch (DeckJsonError).
void from_json(const nlohmann::ordered_json& j, DeckMediaKey& key);

} // namespace velto
