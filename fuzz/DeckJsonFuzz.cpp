// The deck's stored values are files the user (or anything else) can edit: the layout, the gesture bindings
// and the operations inside them. Any text must either read into a value or fail with the typed error; a
// value read must write out, read back equal, and write out the same again.

#include "VeltoMacKit/deck/DeckActionPlan.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/DeckLayout.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

class NoMenus : public velto::MenuTitleLookup {
public:
    std::optional<std::string> presentTitle(const velto::DeckMenuAction& action,
                                            const std::string&) override {
        return action.alternate ? std::optional<std::string>(action.alternate->str()) : std::nullopt;
    }
};

template <class T> std::optional<T> roundTrip(const Json& json) {
    T value;
    try {
        value = json.get<T>();
    } catch (const velto::DeckJsonError&) {
        return std::nullopt;
    }
    const Json written = value;
    const T reread = written.get<T>();
    if (!(reread == value) || std::hash<T>{}(reread) != std::hash<T>{}(value)) std::abort();
    if (Json(reread).dump() != written.dump()) std::abort();
    return value;
}

void exercise(const velto::DeckLayout& layout) {
    const auto n = layout.normalized();
    for (std::size_t i = 1; i < n.entries.size(); ++i)
        if (n.entries[i - 1].slot >= n.entries[i].slot) std::abort();
    if (n.pageCount < 1 || n.pageCount > 4 || !(n.normalized() == n)) std::abort();
    for (const auto& e : n.entries)
        if (e.operation) (void)e.operation->displayTitle(), (void)e.operation->isValid();
}

void exercise(const velto::DeckGestureBindings& bindings) {
    std::vector<velto::DockSlot> slots;
    for (const auto& [bundleID, keys] : bindings.perApp)
        slots.push_back({uint8_t(slots.size()), bundleID.str(), "", {}, false});
    NoMenus menus;
    (void)bindings.dragLabels(slots, 1, menus);
    for (const auto& [bundleID, keys] : bindings.perApp)
        for (const auto gesture : velto::kAllDeckGestures)
            (void)velto::DeckActionPlan::build(bindings.action(bundleID, gesture), bundleID, std::nullopt,
                                               bindings.pin(bundleID).view(), "clip {pin}");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Json json = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions*/ false);
    if (json.is_discarded()) return 0;
    switch (data[0] % 3) {
    case 0:
        if (const auto layout = roundTrip<velto::DeckLayout>(json)) exercise(*layout);
        break;
    case 1:
        if (const auto bindings = roundTrip<velto::DeckGestureBindings>(json)) exercise(*bindings);
        break;
    default:
        roundTrip<velto::DeckOperation>(json);
        break;
    }
    return 0;
}
