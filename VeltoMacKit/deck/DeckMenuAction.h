#pragma once

// Pressing an item of an app's menu bar: where the item is, the other title it takes when its state
// changes, its keyboard equivalent, and the labels the phone shows for it.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// A menu item's keyboard equivalent as the accessibility interface reports it.
struct DeckMenuShortcut {
    // Modifier values: 0 is the command key alone; the others add to it.
    static constexpr int64_t command = 0;
    static constexpr int64_t shift = 1;
    static constexpr int64_t option = 2;
    static constexpr int64_t control = 4;

    UnicodeText character;
    int64_t modifiers = command;

    // The character compared without regard to case, the modifiers exactly.
    bool matches(std::string_view otherCharacter, int64_t otherModifiers) const;
    bool operator==(const DeckMenuShortcut&) const = default;
};

struct DeckMenuAction {
    UnicodeText menu;
    UnicodeText item;
    // Another title under which the same item may appear (an item whose title follows its state).
    std::optional<UnicodeText> alternate;
    // Submenu titles between the menu and the item, outermost first.
    std::vector<UnicodeText> path;
    std::optional<DeckMenuShortcut> shortcut;
    // Set: pressed only while the app runs. Clear: the app is started in the background first if needed.
    bool requiresRunning = false;
    UnicodeText label;
    // Shown while the menu carries the alternate title.
    std::optional<UnicodeText> alternateLabel;

    // [item, alternate], or [item] without an alternate.
    std::vector<UnicodeText> itemTitles() const;
    bool hasAlternate() const { return alternate && alternateLabel; }
    // The label for what the menu shows now at the item's place: the alternate label when the title
    // begins with the alternate (both normalised), else the label.
    const UnicodeText& labelForPresentTitle(std::string_view presentTitle) const;

    // Menu titles compared loosely: ellipses ("…" and "...") removed, no-break spaces made spaces, trimmed,
    // lower-cased.
    static std::string normalizedMenuTitle(std::string_view title);

    bool operator==(const DeckMenuAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckMenuShortcut& s);
void from_json(const nlohmann::ordered_json& j, DeckMenuShortcut& s);
// Unset optional fields are left out.
void to_json(nlohmann::ordered_json& j, const DeckMenuAction& a);
// Only "menu" and "item" are required; the rest read as unset, empty or false when absent or null.
void from_json(const nlohmann::ordered_json& j, DeckMenuAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckMenuShortcut> {
    std::size_t operator()(const velto::DeckMenuShortcut& s) const noexcept;
};
template <> struct std::hash<velto::DeckMenuAction> {
    std::size_t operator()(const velto::DeckMenuAction& a) const noexcept;
};
