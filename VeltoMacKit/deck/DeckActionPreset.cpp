#include "VeltoMacKit/deck/DeckActionPreset.h"

#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using A = DeckExitAction;
using Item = DeckActionPreset::Item;

namespace {

Item chord(const char* name, uint16_t keyCode, uint32_t modifiers, const char* label) {
    return {name, A::keystroke({keyCode, modifiers, true, label})};
}

} // namespace

const std::vector<Item>& DeckActionPreset::behaviours() {
    static const std::vector<Item> items{
        {"Peek - show, or hide if already showing", A::toggle()},
        {"Focus - show this and hide everything else", A::focusOnly()},
        {"Send selection here", A::sendSelection()},
        {"Search selection here", A::searchSelection()},
        {"Next window of this app", A::cycleWindows()},
        {"Quit and relaunch", A::relaunch()},
        {"Open this app", A::activate()},
    };
    return items;
}

const std::vector<Item>& DeckActionPreset::windowPlacement() {
    static const std::vector<Item> items = [] {
        std::vector<Item> out{{"Open in full screen", A::fullScreen()}};
        for (const DeckTile tile : kAllDeckTiles)
            out.push_back({title(tile), A::tile(tile)});
        return out;
    }();
    return items;
}

const std::vector<Item>& DeckActionPreset::appCommands() {
    constexpr uint32_t command = DeckKeystroke::command;
    static const std::vector<Item> items{
        chord("New tab", 17, command, "New tab"),
        chord("Close tab", 13, command, "Close tab"),
        chord("Reopen closed tab", 17, DeckKeystroke::shift | command, "Reopen tab"),
        chord("New window", 45, command, "New window"),
        chord("Next tab", 48, DeckKeystroke::control, "Next tab"),
        chord("Previous tab", 48, DeckKeystroke::control | DeckKeystroke::shift, "Previous tab"),
        chord("Save", 1, command, "Save"),
        chord("Find", 3, command, "Find"),
        chord("Reload", 15, command, "Reload"),
        chord("Back", 33, command, "Back"),
        chord("Forward", 30, command, "Forward"),
        {"Show this app's windows", A::expose()},
        {"Hide this app", A::hide()},
        {"Quit this app", A::quit()},
    };
    return items;
}

} // namespace velto

std::size_t std::hash<velto::DeckActionPreset::Item>::operator()(
    const velto::DeckActionPreset::Item& item) const noexcept {
    return velto::hashFields(item.name, item.action);
}
