#include "VeltoMacKit/deck/DeckGestureBindings.h"

#include "VeltoMacKit/deck/DeckEntry.h"
#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

namespace {

const DeckMenuAction* alternatingMenuItem(const DeckExitAction& action) {
    const auto* menu = action.payload<DeckMenuAction>();
    return menu && menu->hasAlternate() ? menu : nullptr;
}

std::string dragLabel(const DeckExitAction& action, const std::string& bundleID, MenuTitleLookup& menus) {
    if (const auto* menu = alternatingMenuItem(action)) {
        const auto present = menus.presentTitle(*menu, bundleID);
        if (!present) return action.title();
        return menu->labelForPresentTitle(*present).str();
    }
    return action.title();
}

// A JSON object read member by member into a map.
template <class Value, class Read> std::map<UnicodeText, Value> readMap(const Json& v, Read read) {
    if (!v.is_object()) throw DeckJsonError::typeMismatch("Expected an object keyed by bundle identifier.");
    std::map<UnicodeText, Value> out;
    for (const auto& member : v.items()) {
        const Json& value = member.value();
        out.insert_or_assign(UnicodeText(member.key()),
                             deckjson::within(member.key(), [&] { return read(value); }));
    }
    return out;
}

template <class Value> Json writeMap(const std::map<UnicodeText, Value>& map) {
    Json out = Json::object();
    for (const auto& [key, value] : map)
        out[key.str()] = value;
    return out;
}

} // namespace

DeckKeyBindings DeckGestureBindings::effectiveBindings(const UnicodeText& bundleID) const {
    DeckKeyBindings out = defaults;
    const auto it = perApp.find(bundleID);
    if (it == perApp.end()) return out;
    for (const DeckGesture g : kAllDeckGestures)
        if (const auto& own = it->second.action(g); !own.isNone()) out.action(g) = own;
    return out;
}

DeckExitAction DeckGestureBindings::action(const UnicodeText& bundleID, DeckGesture gesture) const {
    return effectiveBindings(bundleID).action(gesture);
}

DeckExitAction DeckGestureBindings::action(const UnicodeText& bundleID, DeckFlick flick) const {
    return effectiveBindings(bundleID).action(flick);
}

UnicodeText DeckGestureBindings::pin(const UnicodeText& bundleID) const {
    const auto it = pins.find(bundleID);
    return it == pins.end() ? UnicodeText{} : it->second;
}

DeckBindingsMessage DeckGestureBindings::dragLabels(std::span<const DockSlot> slots, uint32_t generation,
                                                    MenuTitleLookup& menus) const {
    DeckBindingsMessage message;
    message.generation = generation;
    for (const DockSlot& slot : slots) {
        if (slot.bundleID.starts_with(DeckEntry::operationPrefix)) continue;
        const DeckKeyBindings bindings = effectiveBindings(slot.bundleID);
        if (bindings.isEmpty()) continue;
        DeckBindingsMessage::Labels labels;
        labels.slot = slot.slot;
        labels.up = dragLabel(bindings.up, slot.bundleID, menus);
        labels.down = dragLabel(bindings.down, slot.bundleID, menus);
        labels.left = dragLabel(bindings.left, slot.bundleID, menus);
        labels.right = dragLabel(bindings.right, slot.bundleID, menus);
        message.keys.push_back(std::move(labels));
    }
    return message;
}

bool DeckGestureBindings::hasAlternateMenuItems() const {
    const auto anyIn = [](const DeckKeyBindings& b) {
        for (const DeckGesture g : kAllDeckGestures)
            if (alternatingMenuItem(b.action(g))) return true;
        return false;
    };
    if (anyIn(defaults)) return true;
    for (const auto& [bundleID, bindings] : perApp)
        if (anyIn(bindings)) return true;
    return false;
}

void to_json(Json& j, const DeckGestureBindings& b) {
    Json out = Json::object();
    out["defaults"] = b.defaults;
    out["perApp"] = writeMap(b.perApp);
    out["pins"] = writeMap(b.pins);
    j = std::move(out);
}

void from_json(const Json& j, DeckGestureBindings& b) {
    using namespace deckjson;
    requireObject(j, "a gesture bindings object");
    DeckGestureBindings read;
    read.defaults = optional(j, "defaults", [](const Json& v) {
                        return v.get<DeckKeyBindings>();
                    }).value_or(DeckKeyBindings::empty());
    read.perApp =
        optional(j, "perApp", [](const Json& v) {
            return readMap<DeckKeyBindings>(v, [](const Json& e) { return e.get<DeckKeyBindings>(); });
        }).value_or(std::map<UnicodeText, DeckKeyBindings>{});
    read.pins = optional(j, "pins", [](const Json& v) {
                    return readMap<UnicodeText>(v, text);
                }).value_or(std::map<UnicodeText, UnicodeText>{});
    b = std::move(read);
}

} // namespace velto

std::size_t
std::hash<velto::DeckGestureBindings>::operator()(const velto::DeckGestureBindings& b) const noexcept {
    std::size_t seed = velto::hashField(b.defaults);
    for (const auto& [bundleID, bindings] : b.perApp)
        velto::hashCombine(seed, velto::hashFields(bundleID, bindings));
    for (const auto& [bundleID, pin] : b.pins)
        velto::hashCombine(seed, velto::hashFields(bundleID, pin));
    return seed;
}
