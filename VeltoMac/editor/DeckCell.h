#pragma once

// What one key of the deck grid shows: its face (an app under glass, an action under glass, or an empty
// well), the texts of its help, accessibility label and remove button, and its identifier. A pure function
// of the key's slot, its resolved application, its operation and what this computer lacks for it; the deck
// pane works these out and the cell's QML draws them.

#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/deck/DeckOperation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct DeckCell {
    enum class Face : uint8_t { empty, app, action };

    uint8_t slot = 0;
    // Absent for action keys, empty keys and app keys whose application is no longer installed.
    std::optional<DeckAppResolver::Resolved> app;
    std::optional<DeckOperation> operation;
    // The action key's title with its apps named as they name themselves (DeckAppResolver::displayTitle);
    // empty gives the operation's own title.
    std::string operationTitle;
    // What this computer lacks to carry the key out (a camera app, a terminal for the app), as a clause; none
    // when nothing is lacking.
    std::optional<std::string> missing = std::nullopt;

    // An operation wins over an app; a key with neither is empty, whatever its entry says.
    Face face() const;
    bool filled() const { return app || operation; }
    // The app's name, the action's title, or "Empty key".
    std::string title() const;
    // The title, and for a key that cannot run here why not.
    std::string helpText() const;
    std::string accessibilityLabel() const;
    std::string removeButtonLabel() const;
    std::string identifier() const;
    // Why an action key's kind cannot run on this desktop; none when it can.
    std::optional<std::string> unavailable() const;
    // An action key that still lacks what it needs, or a key that cannot run here: its icon is dimmed and
    // badged.
    bool incomplete() const {
        return filled() && ((operation && (!operation->isValid() || unavailable())) || missing);
    }

    static std::string_view rawValue(Face face);
};

} // namespace velto
