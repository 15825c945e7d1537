#include "VeltoMacKit/deck/DeckCommandAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/DeckPin.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

std::optional<std::vector<std::string>> DeckCommandAction::expandedArguments(std::string_view pin) const {
    return DeckPin::expandArguments(arguments, pin);
}

bool DeckCommandAction::needsPin() const {
    return DeckPin::argumentsUsePin(arguments);
}

void to_json(Json& j, const DeckCommandAction& a) {
    j = Json{{"executable", a.executable},
             {"arguments", a.arguments},
             {"label", a.label},
             {"fallbackToActivate", a.fallbackToActivate}};
}

void from_json(const Json& j, DeckCommandAction& a) {
    using namespace deckjson;
    requireObject(j, "a command action object");
    DeckCommandAction read;
    read.executable = required(j, "executable", text);
    read.arguments = required(j, "arguments", textList);
    read.label = required(j, "label", text);
    read.fallbackToActivate = required(j, "fallbackToActivate", boolean);
    a = std::move(read);
}

} // namespace velto

std::size_t
std::hash<velto::DeckCommandAction>::operator()(const velto::DeckCommandAction& a) const noexcept {
    return velto::hashFields(a.executable, a.arguments, a.label, a.fallbackToActivate);
}
