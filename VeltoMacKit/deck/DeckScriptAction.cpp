#include "VeltoMacKit/deck/DeckScriptAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/DeckPin.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

std::optional<std::string> DeckScriptAction::expandedSource(std::string_view pin,
                                                            std::string_view clipboard) const {
    if (!DeckPin::canExpand(source.view(), pin, clipboard)) return std::nullopt;
    return DeckPin::expandScript(source.view(), pin, clipboard);
}

bool DeckScriptAction::needsPin() const {
    return DeckPin::usesPin(source.view());
}

void to_json(Json& j, const DeckScriptAction& a) {
    j = Json{{"source", a.source}, {"label", a.label}, {"requiresRunning", a.requiresRunning}};
}

void from_json(const Json& j, DeckScriptAction& a) {
    using namespace deckjson;
    requireObject(j, "a script action object");
    DeckScriptAction read;
    read.source = required(j, "source", text);
    read.label = required(j, "label", text);
    read.requiresRunning = required(j, "requiresRunning", boolean);
    a = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckScriptAction>::operator()(const velto::DeckScriptAction& a) const noexcept {
    return velto::hashFields(a.source, a.label, a.requiresRunning);
}
