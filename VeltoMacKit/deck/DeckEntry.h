#pragma once

// One key of the deck or of the trackpad dock: an app (by its path and identifier) or an action key that
// performs a fixed operation.

#include "VeltoMacKit/deck/DeckOperation.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace velto {

struct DeckEntry {
    // An action key's identifier is this prefix and its operation kind's raw value.
    static constexpr std::string_view operationPrefix = "velto.operation.";

    // On the deck, slot s lies on page s / 15 at index s % 15.
    uint8_t slot = 0;
    // The app's file; empty for an action key.
    UnicodeText path;
    UnicodeText bundleID;
    // Present exactly for an action key.
    std::optional<DeckOperation> operation;

    // An action key on `slot`: no path, the operation's identifier.
    static DeckEntry actionKey(uint8_t slot, DeckOperation operation);
    bool isActionKey() const { return operation.has_value(); }

    bool operator==(const DeckEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckEntry& e);
// "slot" is required (0 to 255); the rest read as empty or absent when missing or null. Throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckEntry& e);
// An array of entries, each read as above; a failure names the index. Throws DeckJsonError.
std::vector<DeckEntry> deckEntriesFromJson(const nlohmann::ordered_json& array);

} // namespace velto

template <> struct std::hash<velto::DeckEntry> {
    std::size_t operator()(const velto::DeckEntry& e) const noexcept;
};
