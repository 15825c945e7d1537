#include "VeltoMacKit/deck/DeckLaunchAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/DeckPin.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

std::optional<std::vector<std::string>> DeckLaunchAction::expandedArguments(std::string_view pin) const {
    return DeckPin::expandArguments(arguments, pin);
}

bool DeckLaunchAction::needsPin() const {
    return DeckPin::argumentsUsePin(arguments);
}

void to_json(Json& j, const DeckLaunchAction& a) {
    j = Json{{"arguments", a.arguments}, {"label", a.label}};
}

void from_json(const Json& j, DeckLaunchAction& a) {
    using namespace deckjson;
    requireObject(j, "a launch action object");
    DeckLaunchAction read;
    read.arguments = required(j, "arguments", textList);
    read.label = required(j, "label", text);
    a = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckLaunchAction>::operator()(const velto::DeckLaunchAction& a) const noexcept {
    return velto::hashFields(a.arguments, a.label);
}
