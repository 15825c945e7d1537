/*
 * Derives a deck key's face and texts from its fields on each call and stores nothing. face()
 * makes the choice between action, app and empty; title() follows it, and the help and
 * accessibility texts build on title(), so they agree on what the key is.
 */
#include "VeltoMac/editor/DeckCell.h"

#include "VeltoMacKit/deck/DeckDesktopWays.h"

#include <string>

namespace velto {

DeckCell::Face DeckCell::face() const {
    if (operation) return Face::action;
    return app ? Face::app : Face::empty;
}

std::optional<std::string> DeckCell::unavailable() const {
    return operation ? DeckDesktopWays::whyUnavailable(operation->kind) : std::nullopt;
}

std::string DeckCell::title() const {
    switch (face()) {
    case Face::action:
        return operationTitle.empty() ? operation->displayTitle() : operationTitle;
    case Face::app:
        return app->name;
    case Face::empty:
        break;
    }
    return "Empty key";
}

std::string DeckCell::helpText() const {
    // A kind of action this desktop cannot run takes precedence over something missing, so the
    // help gives one reason at most.
    if (const auto why = unavailable()) return title() + "\n" + DeckDesktopWays::unavailableHelp(*why);
    if (missing && filled()) return title() + "\n" + DeckDesktopWays::missingHelp(*missing);
    return title();
}

std::string DeckCell::accessibilityLabel() const {
    // Keys count from 1 in texts, over the whole deck.
    return face() == Face::empty ? "Empty key " + std::to_string(int(slot) + 1) : title();
}

std::string DeckCell::removeButtonLabel() const {
    return "Remove " + (app ? app->name.str() : std::string("app")) + " from the deck";
}

std::string DeckCell::identifier() const {
    // Counts from 0, unlike the spoken label: slot 0 is "deck.cell.0" but "Empty key 1".
    return "deck.cell." + std::to_string(int(slot));
}

std::string_view DeckCell::rawValue(Face face) {
    switch (face) {
    case Face::app:
        return "app";
    case Face::action:
        return "action";
    case Face::empty:
        break;
    }
    return "empty";
}

} // namespace velto
