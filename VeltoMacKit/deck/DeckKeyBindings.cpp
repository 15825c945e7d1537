#include "VeltoMacKit/deck/DeckKeyBindings.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

namespace {
// The stored member of each gesture, in gesture order.
constexpr std::array<const char*, 6> kGestureKeys{"tap", "longPress", "up", "down", "left", "right"};
} // namespace

DeckKeyBindings DeckKeyBindings::generic() {
    DeckKeyBindings b;
    b.up = DeckExitAction::keystroke({45, DeckKeystroke::command, true, "New window"});
    b.down = DeckExitAction::hide();
    b.left = DeckExitAction::cycleWindows();
    b.right = DeckExitAction::toggle();
    return b;
}

bool DeckKeyBindings::isEmpty() const {
    for (const DeckGesture g : kAllDeckGestures)
        if (!action(g).isNone()) return false;
    return true;
}

const DeckExitAction& DeckKeyBindings::action(DeckGesture gesture) const {
    switch (gesture) {
    case DeckGesture::tap:
        return tap;
    case DeckGesture::longPress:
        return longPress;
    case DeckGesture::up:
        return up;
    case DeckGesture::down:
        return down;
    case DeckGesture::left:
        return left;
    case DeckGesture::right:
        break;
    }
    return right;
}

DeckExitAction& DeckKeyBindings::action(DeckGesture gesture) {
    return const_cast<DeckExitAction&>(std::as_const(*this).action(gesture));
}

void to_json(Json& j, const DeckKeyBindings& b) {
    Json out = Json::object();
    for (const DeckGesture g : kAllDeckGestures)
        out[kGestureKeys[std::size_t(g)]] = b.action(g);
    j = std::move(out);
}

void from_json(const Json& j, DeckKeyBindings& b) {
    using namespace deckjson;
    requireObject(j, "a key bindings object");
    DeckKeyBindings read;
    for (const DeckGesture g : kAllDeckGestures)
        read.action(g) = optional(j, kGestureKeys[std::size_t(g)], [](const Json& v) {
                             return v.get<DeckExitAction>();
                         }).value_or(DeckExitAction::none());
    b = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckKeyBindings>::operator()(const velto::DeckKeyBindings& b) const noexcept {
    return velto::hashFields(b.tap, b.longPress, b.up, b.down, b.left, b.right);
}
