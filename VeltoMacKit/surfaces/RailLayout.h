#pragma once

// The trackpad dock's stored description: what fills its at most five keys, the apps the user chose for
// them, where on the trackpad it sits and in which phone orientations it shows. With the normalisation the
// hub puts every value through and the editor's three edits.

#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/deck/DeckEntry.h"

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace velto {

// The raw value is the case name.
enum class RailSource : uint8_t { off, mostUsed, custom };
inline constexpr std::array<RailSource, 3> kAllRailSources{RailSource::off, RailSource::mostUsed,
                                                           RailSource::custom};
std::string_view rawValue(RailSource source);
// Exactly one of the three raw values, letter case counting.
std::optional<RailSource> railSourceFromRaw(std::string_view raw);
// "Off", "Most used", "Choose apps".
std::string_view title(RailSource source);

struct RailLayout {
    static constexpr std::size_t maximumKeys = 5;

    RailSource source = RailSource::off;
    // The apps the user chose; kept whatever the source, so they come back when the user chooses them again.
    std::vector<DeckEntry> entries;
    RailPosition position = RailPosition::bottomCentre;
    RailOrientation orientation = RailOrientation::both;

    // Off, no apps, at the bottom, in both orientations.
    static RailLayout defaultLayout() { return {}; }

    // The first five distinct app entries in stored order (action keys and entries without an identifier
    // left out), numbered 0 to 4 without gaps.
    RailLayout normalized() const;
    // The entry on the key, or null.
    const DeckEntry* entry(uint8_t slot) const;
    // Puts the app on the key, closing up the others around it; the key's old app and any other key
    // holding the same app leave. Nothing happens for an action key or a key above 4.
    void place(DeckEntry entry, uint8_t slot);
    // Clears the key; the keys after it move down by one.
    void removeEntry(uint8_t slot);
    // Moves the app of one key to another; the keys between shift by one toward `from`.
    void moveEntry(uint8_t from, uint8_t to);

    bool operator==(const RailLayout&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RailLayout& layout);
// "source" is required; the rest read as empty, bottom centre and both when missing or null. A member of the
// wrong type or a value out of range fails the whole read with DeckJsonError. Does not normalise.
void from_json(const nlohmann::ordered_json& j, RailLayout& layout);

} // namespace velto

template <> struct std::hash<velto::RailLayout> {
    std::size_t operator()(const velto::RailLayout& layout) const noexcept;
};
