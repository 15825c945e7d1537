/*
 * Turns a stored link action into the text of the link to open, and carries the action to and from
 * JSON. The text comes by one of two routes: the pin itself through ParsedURL::webLink, or the
 * template filled by DeckPin and then read by ParsedURL::parse. Either route ends in no value when
 * its text does not parse.
 */
#include "VeltoMacKit/deck/DeckURLAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/DeckPin.h"
#include "VeltoMacKit/deck/HashFields.h"
#include "VeltoMacKit/deck/ParsedURL.h"

namespace velto {

using deckjson::Json;

std::optional<std::string> DeckURLAction::url(std::string_view pin, std::string_view clipboard) const {
    if (pinIsDestination) {
        auto link = ParsedURL::webLink(pin);
        if (!link) return std::nullopt;
        return std::move(link->absoluteString);
    }
    if (!DeckPin::canExpand(urlTemplate.view(), pin, clipboard)) return std::nullopt;
    auto link = ParsedURL::parse(DeckPin::expandURLTemplate(urlTemplate.view(), pin, clipboard));
    if (!link) return std::nullopt;
    // A scheme taken from the pin or the clipboard could name any handler on the system (a file: link, a
    // custom scheme that runs something): only the web is opened that way.
    if (DeckPin::schemeComesFromToken(urlTemplate.view()) && !link->hasWebScheme()) return std::nullopt;
    return std::move(link->absoluteString);
}

// A pin destination needs the pin whatever the template says, because url() then never reads the
// template.
bool DeckURLAction::needsPin() const {
    return pinIsDestination || DeckPin::usesPin(urlTemplate.view());
}

void to_json(Json& j, const DeckURLAction& a) {
    j = Json{{"template", a.urlTemplate},
             {"background", a.background},
             {"pinIsDestination", a.pinIsDestination},
             {"inTargetApp", a.inTargetApp},
             {"label", a.label}};
}

void from_json(const Json& j, DeckURLAction& a) {
    using namespace deckjson;
    requireObject(j, "a link action object");
    // Filled apart and moved over at the end, so a throw from any member leaves the caller's
    // action as it was.
    DeckURLAction read;
    read.urlTemplate = required(j, "template", text);
    read.background = required(j, "background", boolean);
    read.pinIsDestination = required(j, "pinIsDestination", boolean);
    read.inTargetApp = required(j, "inTargetApp", boolean);
    read.label = required(j, "label", text);
    a = std::move(read);
}

} // namespace velto

// Takes the same five fields that equality compares; the two texts hash by their composed form, so
// equal actions hash alike.
std::size_t std::hash<velto::DeckURLAction>::operator()(const velto::DeckURLAction& a) const noexcept {
    return velto::hashFields(a.urlTemplate, a.background, a.pinIsDestination, a.inTargetApp, a.label);
}
