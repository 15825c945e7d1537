#include "VeltoMacKit/deck/DeckShortcutAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

DeckShortcutAction::DeckShortcutAction(UnicodeText name, UnicodeText label)
    : name(std::move(name))
    , label(std::move(label)) {
    if (this->label.empty()) this->label = this->name;
}

void to_json(Json& j, const DeckShortcutAction& a) {
    j = Json{{"name", a.name}, {"label", a.label}};
}

void from_json(const Json& j, DeckShortcutAction& a) {
    using namespace deckjson;
    requireObject(j, "a shortcut action object");
    DeckShortcutAction read;
    read.name = required(j, "name", text);
    read.label = required(j, "label", text);
    a = std::move(read);
}

} // namespace velto

std::size_t
std::hash<velto::DeckShortcutAction>::operator()(const velto::DeckShortcutAction& a) const noexcept {
    return velto::hashFields(a.name, a.label);
}
