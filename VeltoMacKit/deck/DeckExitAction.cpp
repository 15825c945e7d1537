#include "VeltoMacKit/deck/DeckExitAction.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

namespace {

template <class T> struct IsBare : std::false_type {};
template <DeckExitAction::Case C> struct IsBare<DeckExitAction::Bare<C>> : std::true_type {};

// The payload of alternative I read from "_0".
template <std::size_t I> DeckExitAction::Payload readPayload(const Json& body) {
    using T = std::variant_alternative_t<I, DeckExitAction::Payload>;
    if constexpr (IsBare<T>::value) {
        return T{};
    } else {
        return deckjson::required(body, "_0", [](const Json& v) { return v.get<T>(); });
    }
}

template <std::size_t... I>
DeckExitAction::Payload readCase(std::size_t index, const Json& body, std::index_sequence<I...>) {
    using Reader = DeckExitAction::Payload (*)(const Json&);
    static constexpr Reader readers[] = {&readPayload<I>...};
    return readers[index](body);
}

// The titles of the cases without payload, by case index.
constexpr std::array<std::string_view, 21> kBareTitles{"",
                                                       "",
                                                       "Open",
                                                       "Windows",
                                                       "Hide",
                                                       "Quit",
                                                       "Peek",
                                                       "Focus",
                                                       "Send here",
                                                       "Search here",
                                                       "Next window",
                                                       "",
                                                       "Full screen",
                                                       "Relaunch",
                                                       "",
                                                       "",
                                                       "",
                                                       "",
                                                       "",
                                                       "",
                                                       ""};

} // namespace

std::optional<DeckExitAction::Case> DeckExitAction::caseFromName(std::string_view name) {
    for (std::size_t i = 0; i < caseNames.size(); ++i)
        if (caseNames[i] == name) return Case(i);
    return std::nullopt;
}

std::string DeckExitAction::title() const {
    return std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, DeckKeystroke>) {
                return p.label.empty() ? p.shortcutText() : p.label.str();
            } else if constexpr (std::is_same_v<T, DeckTile>) {
                return std::string(shortTitle(p));
            } else if constexpr (std::is_same_v<T, DeckMediaKey>) {
                return std::string(velto::title(p));
            } else if constexpr (IsBare<T>::value) {
                return std::string(kBareTitles[std::size_t(T::kind)]);
            } else {
                return p.label.str();
            }
        },
        value);
}

bool DeckExitAction::needsPin() const {
    if (const auto* a = payload<DeckURLAction>()) return a->needsPin();
    if (const auto* a = payload<DeckScriptAction>()) return a->needsPin();
    if (const auto* a = payload<DeckLaunchAction>()) return a->needsPin();
    if (const auto* a = payload<DeckCommandAction>()) return a->needsPin();
    return false;
}

void to_json(Json& j, const DeckExitAction& a) {
    Json body = Json::object();
    std::visit(
        [&](const auto& p) {
            if constexpr (!IsBare<std::decay_t<decltype(p)>>::value) body["_0"] = p;
        },
        a.value);
    Json out = Json::object();
    out[std::string(a.caseName())] = std::move(body);
    j = std::move(out);
}

void from_json(const Json& j, DeckExitAction& a) {
    using namespace deckjson;
    requireObject(j, "an exit action object");
    std::optional<std::size_t> found;
    std::size_t count = 0;
    for (const auto& [name, value] : j.items()) {
        if (const auto c = DeckExitAction::caseFromName(name)) {
            found = std::size_t(*c);
            ++count;
        }
    }
    if (count != 1) throw DeckJsonError::typeMismatch("Invalid number of keys found, expected one.");
    const std::string name(DeckExitAction::caseNames[*found]);
    a = within(name, [&] {
        const Json& body = j.at(name);
        requireObject(body, "a case object");
        return DeckExitAction{
            readCase(*found, body, std::make_index_sequence<DeckExitAction::caseNames.size()>{})};
    });
}

} // namespace velto

std::size_t std::hash<velto::DeckExitAction>::operator()(const velto::DeckExitAction& a) const noexcept {
    std::size_t seed = std::hash<std::size_t>{}(a.value.index());
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (!velto::IsBare<T>::value) velto::hashCombine(seed, velto::hashField(p));
        },
        a.value);
    return seed;
}
