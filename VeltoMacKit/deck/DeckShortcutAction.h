#pragma once

// Running a named shortcut of the desktop's shortcut service.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <nlohmann/json_fwd.hpp>

namespace velto {

struct DeckShortcutAction {
    UnicodeText name;
    UnicodeText label;

    DeckShortcutAction() = default;
    // An empty label becomes the name. (A stored empty label stays empty.)
    DeckShortcutAction(UnicodeText name, UnicodeText label);

    bool operator==(const DeckShortcutAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckShortcutAction& a);
// Every member is required; throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckShortcutAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckShortcutAction> {
    std::size_t operator()(const velto::DeckShortcutAction& a) const noexcept;
};
