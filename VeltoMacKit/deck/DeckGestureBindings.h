#pragma once

// Everything the user bound to the deck's app keys: default bindings for every app key, per-app bindings
// that override them gesture by gesture, and each app's pin. With the drag labels the phone draws.

#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/deck/DeckKeyBindings.h"
#include "VeltoMacKit/deck/MenuTitleLookup.h"

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>

namespace velto {

struct DeckGestureBindings {
    DeckKeyBindings defaults;
    // By bundle identifier.
    std::map<UnicodeText, DeckKeyBindings> perApp;
    // By bundle identifier: the text the app key's actions read as "{pin}".
    std::map<UnicodeText, UnicodeText> pins;

    // No defaults, no per-app bindings, no pins.
    static DeckGestureBindings empty() { return {}; }

    // The defaults with every gesture the app binds to something other than none put over them: an app
    // can add or change gestures but not switch a default off.
    DeckKeyBindings effectiveBindings(const UnicodeText& bundleID) const;
    DeckExitAction action(const UnicodeText& bundleID, DeckGesture gesture) const;
    DeckExitAction action(const UnicodeText& bundleID, DeckFlick flick) const;
    // The app's pin, or empty.
    UnicodeText pin(const UnicodeText& bundleID) const;

    // The labels of the four drags of every app key among `slots`, in their order; action keys and keys
    // with nothing bound at all are left out. Menu items with an alternate and an alternate label ask
    // `menus` what the app's menu shows now; nothing else does. The pin is never put into a label.
    DeckBindingsMessage dragLabels(std::span<const DockSlot> slots, uint32_t generation,
                                   MenuTitleLookup& menus) const;
    // Whether some drag label can change with an app's menu, so that labels are rebuilt on every refresh.
    bool hasAlternateMenuItems() const;

    bool operator==(const DeckGestureBindings&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckGestureBindings& b);
// Each member reads as empty when missing or null; one malformed action anywhere fails the whole value.
// Throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckGestureBindings& b);

} // namespace velto

template <> struct std::hash<velto::DeckGestureBindings> {
    std::size_t operator()(const velto::DeckGestureBindings& b) const noexcept;
};
