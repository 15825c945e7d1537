#pragma once

// What an app's menu shows now at a menu action's place: the action's own item title or its alternate,
// whichever the menu carries. Answered by whoever can read other applications' menus.

#include "VeltoMacKit/deck/DeckMenuAction.h"

#include <optional>
#include <string>

namespace velto {

class MenuTitleLookup {
public:
    virtual ~MenuTitleLookup() = default;
    // None when the app does not run or the item cannot be found.
    virtual std::optional<std::string> presentTitle(const DeckMenuAction& action,
                                                    const std::string& bundleID) = 0;
};

} // namespace velto
