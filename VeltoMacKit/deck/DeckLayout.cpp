#include "VeltoMacKit/deck/DeckLayout.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

#include <algorithm>
#include <set>

namespace velto {

using deckjson::Json;

namespace {

uint8_t clampedPageCount(int pageCount) {
    return uint8_t(std::clamp(pageCount, 1, DeckLayout::maximumPages));
}

void sortBySlot(std::vector<DeckEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DeckEntry& a, const DeckEntry& b) { return a.slot < b.slot; });
}

void removeSlots(std::vector<DeckEntry>& entries, uint8_t a, uint8_t b) {
    std::erase_if(entries, [&](const DeckEntry& e) { return e.slot == a || e.slot == b; });
}

} // namespace

std::string_view rawValue(DeckSource source) {
    return source == DeckSource::dock ? "dock" : "custom";
}

std::optional<DeckSource> deckSourceFromRaw(std::string_view raw) {
    for (const DeckSource s : kAllDeckSources)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::string_view title(DeckSource source) {
    return source == DeckSource::dock ? "Follow my Dock" : "Custom";
}

DeckLayout::DeckLayout(DeckSource source, std::vector<DeckEntry> entries, int pageCount)
    : source(source)
    , entries(std::move(entries))
    , pageCount(clampedPageCount(pageCount)) {}

DeckLayout DeckLayout::normalized() const {
    const uint8_t pages = clampedPageCount(pageCount);
    const int capacity = source == DeckSource::custom ? keysPerPage * pages : keysPerPage;
    std::vector<DeckEntry> sorted = entries;
    sortBySlot(sorted);
    std::vector<DeckEntry> kept;
    kept.reserve(sorted.size());
    for (auto& e : sorted) {
        if (e.slot >= capacity) continue;
        if (!kept.empty() && kept.back().slot == e.slot) continue; // sorted: an earlier one holds the slot
        kept.push_back(std::move(e));
    }
    DeckLayout out;
    out.source = source;
    out.entries = std::move(kept);
    out.pageCount = pages;
    return out;
}

std::optional<uint8_t> DeckLayout::firstFreeSlot(int page) const {
    if (page < 0) return std::nullopt;
    std::set<int> held;
    for (const auto& e : entries)
        held.insert(e.slot);
    for (int slot = keysPerPage * page; slot < keysPerPage * (page + 1) && slot <= UINT8_MAX; ++slot)
        if (!held.contains(slot)) return uint8_t(slot);
    return std::nullopt;
}

const DeckEntry* DeckLayout::entry(uint8_t slot) const {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const DeckEntry& e) { return e.slot == slot; });
    return it == entries.end() ? nullptr : &*it;
}

void DeckLayout::place(DeckEntry e) {
    removeSlots(entries, e.slot, e.slot);
    entries.push_back(std::move(e));
    sortBySlot(entries);
}

void DeckLayout::removeEntry(uint8_t slot) {
    removeSlots(entries, slot, slot);
}

void DeckLayout::moveEntry(uint8_t from, uint8_t to) {
    if (from == to) return;
    std::optional<DeckEntry> moving, displaced;
    if (const auto* m = entry(from)) moving = *m;
    if (const auto* d = entry(to)) displaced = *d;
    removeSlots(entries, from, to);
    if (moving) {
        moving->slot = to;
        entries.push_back(std::move(*moving));
    }
    if (displaced) {
        displaced->slot = from;
        entries.push_back(std::move(*displaced));
    }
    sortBySlot(entries);
}

void to_json(Json& j, const DeckLayout& layout) {
    j = Json{
        {"source", rawValue(layout.source)}, {"entries", layout.entries}, {"pageCount", layout.pageCount}};
}

void from_json(const Json& j, DeckLayout& layout) {
    using namespace deckjson;
    requireObject(j, "a layout object");
    DeckLayout read;
    read.source =
        required(j, "source", [](const Json& v) { return caseNamed(v, "DeckSource", deckSourceFromRaw); });
    read.entries = required(j, "entries", deckEntriesFromJson);
    const auto pages = optional(j, "pageCount", [](const Json& v) { return unsignedNumber(v, UINT8_MAX); });
    read.pageCount = clampedPageCount(int(pages.value_or(1)));
    layout = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckLayout>::operator()(const velto::DeckLayout& layout) const noexcept {
    return velto::hashFields(std::string(velto::rawValue(layout.source)), layout.entries, layout.pageCount);
}
