#include "VeltoMacKit/deck/DeckMenuAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

bool DeckMenuShortcut::matches(std::string_view otherCharacter, int64_t otherModifiers) const {
    return otherModifiers == modifiers && unicode::caselessEquivalent(otherCharacter, character.view());
}

std::vector<UnicodeText> DeckMenuAction::itemTitles() const {
    if (alternate) return {item, *alternate};
    return {item};
}

const UnicodeText& DeckMenuAction::labelForPresentTitle(std::string_view presentTitle) const {
    if (!alternate || !alternateLabel) return label;
    const bool showsAlternate =
        unicode::hasPrefix(normalizedMenuTitle(presentTitle), normalizedMenuTitle(alternate->view()));
    return showsAlternate ? *alternateLabel : label;
}

std::string DeckMenuAction::normalizedMenuTitle(std::string_view title) {
    std::string out = unicode::replacingAll(title, "\u2026", "");
    out = unicode::replacingAll(out, "...", "");
    out = unicode::replacingAll(out, "\u00A0", " ");
    return unicode::lowercased(unicode::trimmingWhitespaceAndNewlines(out));
}

void to_json(Json& j, const DeckMenuShortcut& s) {
    j = Json{{"character", s.character}, {"modifiers", s.modifiers}};
}

void from_json(const Json& j, DeckMenuShortcut& s) {
    using namespace deckjson;
    requireObject(j, "a menu shortcut object");
    DeckMenuShortcut read;
    read.character = required(j, "character", text);
    read.modifiers = required(j, "modifiers", signedNumber);
    s = std::move(read);
}

void to_json(Json& j, const DeckMenuAction& a) {
    Json out = Json::object();
    out["menu"] = a.menu;
    out["item"] = a.item;
    if (a.alternate) out["alternate"] = *a.alternate;
    out["path"] = a.path;
    if (a.shortcut) out["shortcut"] = *a.shortcut;
    out["requiresRunning"] = a.requiresRunning;
    out["label"] = a.label;
    if (a.alternateLabel) out["alternateLabel"] = *a.alternateLabel;
    j = std::move(out);
}

void from_json(const Json& j, DeckMenuAction& a) {
    using namespace deckjson;
    requireObject(j, "a menu action object");
    DeckMenuAction read;
    read.menu = required(j, "menu", text);
    read.item = required(j, "item", text);
    read.alternate = optional(j, "alternate", text);
    read.path = optional(j, "path", textList).value_or(std::vector<UnicodeText>{});
    read.shortcut = optional(j, "shortcut", [](const Json& v) { return v.get<DeckMenuShortcut>(); });
    read.requiresRunning = optional(j, "requiresRunning", boolean).value_or(false);
    read.label = optional(j, "label", text).value_or(UnicodeText{});
    read.alternateLabel = optional(j, "alternateLabel", text);
    a = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckMenuShortcut>::operator()(const velto::DeckMenuShortcut& s) const noexcept {
    return velto::hashFields(s.character, s.modifiers);
}

std::size_t std::hash<velto::DeckMenuAction>::operator()(const velto::DeckMenuAction& a) const noexcept {
    return velto::hashFields(a.menu, a.item, a.alternate, a.path, a.shortcut, a.requiresRunning, a.label,
                             a.alternateLabel);
}
