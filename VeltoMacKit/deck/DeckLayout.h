#pragma once

// The deck's stored description: where its keys come from, the keys on their slots, and how many pages of
// fifteen keys it has (one to four). With the normalisation every stored or edited layout goes through
// before the phone sees it, and the editor's edits.

#include "VeltoMacKit/deck/DeckEntry.h"

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace velto {

enum class DeckSource : uint8_t { dock, custom };
inline constexpr std::array<DeckSource, 2> kAllDeckSources{DeckSource::dock, DeckSource::custom};
std::string_view rawValue(DeckSource source);
std::optional<DeckSource> deckSourceFromRaw(std::string_view raw);
// "Follow my Dock" or "Custom".
std::string_view title(DeckSource source);

struct DeckLayout {
    static constexpr int keysPerPage = 15;
    static constexpr int maximumPages = 4;

    DeckSource source = DeckSource::dock;
    // In ascending slot order after any edit or normalisation.
    std::vector<DeckEntry> entries;
    uint8_t pageCount = 1;

    DeckLayout() = default;
    // Keeps the entries as given; the page count is clamped into 1...4.
    DeckLayout(DeckSource source, std::vector<DeckEntry> entries, int pageCount);
    // Follows the dock, no entries, one page.
    static DeckLayout defaultLayout() { return {}; }

    // Sorted by slot (stably), one entry per slot (the first stored wins), every entry on a page: below
    // 15 × pageCount for a custom layout, on the first page when following the dock.
    DeckLayout normalized() const;
    // The lowest slot of the page that no entry holds, or none when the page is full.
    std::optional<uint8_t> firstFreeSlot(int page) const;
    // The first entry, in list order, on the slot.
    const DeckEntry* entry(uint8_t slot) const;
    // Puts the entry on its slot, replacing whatever was there.
    void place(DeckEntry entry);
    void removeEntry(uint8_t slot);
    // Moves the key of one slot to the other; a key already there takes the vacated slot.
    void moveEntry(uint8_t from, uint8_t to);

    bool operator==(const DeckLayout&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckLayout& layout);
// "source" and "entries" are required; a missing or null "pageCount" is 1, a present one is clamped.
// Duplicates and strays are left for normalized(). Throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckLayout& layout);

} // namespace velto

template <> struct std::hash<velto::DeckLayout> {
    std::size_t operator()(const velto::DeckLayout& layout) const noexcept;
};
