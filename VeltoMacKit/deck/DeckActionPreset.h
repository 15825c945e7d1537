#pragma once

// Three fixed lists of exits that suit any app, which the key-gestures editor offers in every gesture's
// picker: behaviours, window placement and app commands.

#include "VeltoMacKit/deck/DeckExitAction.h"

#include <vector>

namespace velto {

struct DeckActionPreset {
    struct Item {
        // Shown in the picker; the item's identity.
        UnicodeText name;
        DeckExitAction action;

        const UnicodeText& id() const { return name; }
        bool operator==(const Item&) const = default;
    };

    // Each built once, on first use, and read-only afterwards.
    static const std::vector<Item>& behaviours();
    static const std::vector<Item>& windowPlacement();
    static const std::vector<Item>& appCommands();
};

} // namespace velto

template <> struct std::hash<velto::DeckActionPreset::Item> {
    std::size_t operator()(const velto::DeckActionPreset::Item& item) const noexcept;
};
