#pragma once

// The exit actions of one app key's six gestures: tap, long press and the four drags.

#include "VeltoCore/wire/GestureTypes.h"
#include "VeltoMacKit/deck/DeckExitAction.h"

#include <nlohmann/json_fwd.hpp>

namespace velto {

struct DeckKeyBindings {
    // In gesture order.
    DeckExitAction tap;
    DeckExitAction longPress;
    DeckExitAction up;
    DeckExitAction down;
    DeckExitAction left;
    DeckExitAction right;

    // Every gesture bound to none.
    static DeckKeyBindings empty() { return {}; }
    // Four exits that suit any application: new window, hide, next window, peek.
    static DeckKeyBindings generic();

    bool isEmpty() const;
    const DeckExitAction& action(DeckGesture gesture) const;
    DeckExitAction& action(DeckGesture gesture);
    const DeckExitAction& action(DeckFlick flick) const { return action(deckGesture(flick)); }
    DeckExitAction& action(DeckFlick flick) { return action(deckGesture(flick)); }

    bool operator==(const DeckKeyBindings&) const = default;
};

// All six are written; each reads as none when missing or null. Throws DeckJsonError.
void to_json(nlohmann::ordered_json& j, const DeckKeyBindings& b);
void from_json(const nlohmann::ordered_json& j, DeckKeyBindings& b);

} // namespace velto

template <> struct std::hash<velto::DeckKeyBindings> {
    std::size_t operator()(const velto::DeckKeyBindings& b) const noexcept;
};
