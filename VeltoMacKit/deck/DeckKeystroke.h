#pragma once

// A key chord a deck key presses in its app: a Mac virtual key code, the modifier bits held with it,
// whether the app comes to the front first, and a label. Stored in the Mac's codes and bits; shown as text
// by the names of the keys pressed here (command is Ctrl, option Alt, control Super), as "Ctrl+Shift+N".

#include "VeltoMacKit/deck/UnicodeText.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

struct DeckKeystroke {
    // Modifier masks in the bit positions of keyboard event flags.
    static constexpr uint32_t shift = 0x20000;
    static constexpr uint32_t control = 0x40000;
    static constexpr uint32_t option = 0x80000;
    static constexpr uint32_t command = 0x100000;

    uint16_t keyCode = 0;
    uint32_t modifiers = 0;
    bool activateFirst = false;
    // The action's title; empty shows the shortcut text instead.
    UnicodeText label;

    // Every key that is posted here, by its name on this desktop.
    static const std::vector<std::pair<uint16_t, std::string_view>>& keyNames();
    // The key's name, or "#" and the code for a key without one.
    static std::string keyName(uint16_t keyCode);
    // "Super+", "Ctrl+", "Alt+" and "Shift+" for control, command, option and shift, in that fixed order,
    // then the key name; other bits ignored.
    static std::string shortcutText(uint16_t keyCode, uint32_t modifiers);
    std::string shortcutText() const { return shortcutText(keyCode, modifiers); }

    bool operator==(const DeckKeystroke&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckKeystroke& k);
// Every member is required; throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckKeystroke& k);

} // namespace velto

template <> struct std::hash<velto::DeckKeystroke> {
    std::size_t operator()(const velto::DeckKeystroke& k) const noexcept;
};
