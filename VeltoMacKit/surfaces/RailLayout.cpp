#include "VeltoMacKit/surfaces/RailLayout.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

#include <algorithm>
#include <set>

namespace velto {

using deckjson::Json;

namespace {

void sortBySlot(std::vector<DeckEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DeckEntry& a, const DeckEntry& b) { return a.slot < b.slot; });
}

// The first five, renumbered by their place, as plain app entries.
void compact(std::vector<DeckEntry>& entries) {
    if (entries.size() > RailLayout::maximumKeys) entries.resize(RailLayout::maximumKeys);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].slot = uint8_t(i);
        entries[i].operation.reset();
    }
}

} // namespace

std::string_view rawValue(RailSource source) {
    switch (source) {
    case RailSource::off:
        return "off";
    case RailSource::mostUsed:
        return "mostUsed";
    case RailSource::custom:
        break;
    }
    return "custom";
}

std::optional<RailSource> railSourceFromRaw(std::string_view raw) {
    for (const RailSource s : kAllRailSources)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::string_view title(RailSource source) {
    switch (source) {
    case RailSource::off:
        return "Off";
    case RailSource::mostUsed:
        return "Most used";
    case RailSource::custom:
        break;
    }
    return "Choose apps";
}

RailLayout RailLayout::normalized() const {
    RailLayout out = *this;
    out.entries.clear();
    std::set<UnicodeText> seen;
    for (const auto& e : entries) {
        if (out.entries.size() == maximumKeys) break;
        if (e.operation || e.bundleID.empty() || !seen.insert(e.bundleID).second) continue;
        out.entries.push_back(DeckEntry{uint8_t(out.entries.size()), e.path, e.bundleID, std::nullopt});
    }
    return out;
}

const DeckEntry* RailLayout::entry(uint8_t slot) const {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const DeckEntry& e) { return e.slot == slot; });
    return it == entries.end() ? nullptr : &*it;
}

void RailLayout::place(DeckEntry entry, uint8_t slot) {
    if (entry.operation || slot >= maximumKeys) return;
    std::vector<DeckEntry> kept;
    for (auto& e : entries)
        if (e.slot != slot && e.bundleID != entry.bundleID && !e.operation) kept.push_back(std::move(e));
    sortBySlot(kept);
    const std::size_t at = std::min<std::size_t>(slot, kept.size());
    kept.insert(kept.begin() + std::ptrdiff_t(at), std::move(entry));
    compact(kept);
    entries = std::move(kept);
}

void RailLayout::removeEntry(uint8_t slot) {
    std::erase_if(entries, [&](const DeckEntry& e) { return e.slot == slot; });
    sortBySlot(entries);
    compact(entries);
}

void RailLayout::moveEntry(uint8_t from, uint8_t to) {
    if (from == to) return;
    const auto taken =
        std::find_if(entries.begin(), entries.end(), [&](const DeckEntry& e) { return e.slot == from; });
    if (taken == entries.end()) return;
    DeckEntry moving = *taken;
    std::vector<DeckEntry> kept;
    for (auto& e : entries)
        if (e.slot != from) kept.push_back(std::move(e));
    sortBySlot(kept);
    const std::size_t at = std::min<std::size_t>(to, kept.size());
    kept.insert(kept.begin() + std::ptrdiff_t(at), std::move(moving));
    compact(kept);
    entries = std::move(kept);
}

void to_json(Json& j, const RailLayout& layout) {
    j = Json::object();
    j["source"] = rawValue(layout.source);
    j["entries"] = layout.entries;
    j["position"] = uint8_t(layout.position);
    j["orientation"] = uint8_t(layout.orientation);
}

void from_json(const Json& j, RailLayout& layout) {
    using namespace deckjson;
    requireObject(j, "a trackpad dock layout object");
    RailLayout read;
    read.source =
        required(j, "source", [](const Json& v) { return caseNamed(v, "RailSource", railSourceFromRaw); });
    read.entries = optional(j, "entries", deckEntriesFromJson).value_or(std::vector<DeckEntry>{});
    if (auto raw = optional(j, "position", [](const Json& v) { return unsignedNumber(v, 2); }))
        read.position = RailPosition(*raw);
    if (auto raw = optional(j, "orientation", [](const Json& v) { return unsignedNumber(v, 2); }))
        read.orientation = RailOrientation(*raw);
    layout = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::RailLayout>::operator()(const velto::RailLayout& layout) const noexcept {
    return velto::hashFields(std::string(velto::rawValue(layout.source)), layout.entries,
                             uint8_t(layout.position), uint8_t(layout.orientation));
}
