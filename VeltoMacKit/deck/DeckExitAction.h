#pragma once

// What one gesture on an app key of the deck does to that key's app: one of 21 cases, nine of them with a
// payload. Stored as an object whose one case-name member holds {} or {"_0": payload}.

#include "VeltoMacKit/deck/DeckCommandAction.h"
#include "VeltoMacKit/deck/DeckKeystroke.h"
#include "VeltoMacKit/deck/DeckLaunchAction.h"
#include "VeltoMacKit/deck/DeckMediaKey.h"
#include "VeltoMacKit/deck/DeckMenuAction.h"
#include "VeltoMacKit/deck/DeckScriptAction.h"
#include "VeltoMacKit/deck/DeckShortcutAction.h"
#include "VeltoMacKit/deck/DeckTile.h"
#include "VeltoMacKit/deck/DeckURLAction.h"

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velto {

struct DeckExitAction {
    // In declaration order, which is also the order of the stored case names.
    enum class Case : uint8_t {
        none,
        keystroke,
        activate,
        expose,
        hide,
        quit,
        toggle,
        focusOnly,
        sendSelection,
        searchSelection,
        cycleWindows,
        tile,
        fullScreen,
        relaunch,
        openURL,
        runScript,
        menuItem,
        launch,
        command,
        runShortcut,
        mediaKey,
    };
    static constexpr std::array<std::string_view, 21> caseNames{
        "none",       "keystroke",   "activate",      "expose",          "hide",         "quit",
        "toggle",     "focusOnly",   "sendSelection", "searchSelection", "cycleWindows", "tile",
        "fullScreen", "relaunch",    "openURL",       "runScript",       "menuItem",     "launch",
        "command",    "runShortcut", "mediaKey"};
    static std::optional<Case> caseFromName(std::string_view name);

    // A case without payload.
    template <Case C> struct Bare {
        static constexpr Case kind = C;
        bool operator==(const Bare&) const = default;
    };
    // One alternative per case, at the case's index.
    using Payload =
        std::variant<Bare<Case::none>, DeckKeystroke, Bare<Case::activate>, Bare<Case::expose>,
                     Bare<Case::hide>, Bare<Case::quit>, Bare<Case::toggle>, Bare<Case::focusOnly>,
                     Bare<Case::sendSelection>, Bare<Case::searchSelection>, Bare<Case::cycleWindows>,
                     DeckTile, Bare<Case::fullScreen>, Bare<Case::relaunch>, DeckURLAction, DeckScriptAction,
                     DeckMenuAction, DeckLaunchAction, DeckCommandAction, DeckShortcutAction, DeckMediaKey>;

    Payload value;

    static DeckExitAction none() { return {}; }
    static DeckExitAction keystroke(DeckKeystroke k) { return {std::move(k)}; }
    static DeckExitAction activate() { return {Bare<Case::activate>{}}; }
    static DeckExitAction expose() { return {Bare<Case::expose>{}}; }
    static DeckExitAction hide() { return {Bare<Case::hide>{}}; }
    static DeckExitAction quit() { return {Bare<Case::quit>{}}; }
    static DeckExitAction toggle() { return {Bare<Case::toggle>{}}; }
    static DeckExitAction focusOnly() { return {Bare<Case::focusOnly>{}}; }
    static DeckExitAction sendSelection() { return {Bare<Case::sendSelection>{}}; }
    static DeckExitAction searchSelection() { return {Bare<Case::searchSelection>{}}; }
    static DeckExitAction cycleWindows() { return {Bare<Case::cycleWindows>{}}; }
    static DeckExitAction tile(DeckTile t) { return {t}; }
    static DeckExitAction fullScreen() { return {Bare<Case::fullScreen>{}}; }
    static DeckExitAction relaunch() { return {Bare<Case::relaunch>{}}; }
    static DeckExitAction openURL(DeckURLAction a) { return {std::move(a)}; }
    static DeckExitAction runScript(DeckScriptAction a) { return {std::move(a)}; }
    static DeckExitAction menuItem(DeckMenuAction a) { return {std::move(a)}; }
    static DeckExitAction launch(DeckLaunchAction a) { return {std::move(a)}; }
    static DeckExitAction command(DeckCommandAction a) { return {std::move(a)}; }
    static DeckExitAction runShortcut(DeckShortcutAction a) { return {std::move(a)}; }
    static DeckExitAction mediaKey(DeckMediaKey k) { return {k}; }

    Case kind() const { return Case(value.index()); }
    std::string_view caseName() const { return caseNames[value.index()]; }
    bool isNone() const { return kind() == Case::none; }
    // The payload when the action is of that type, else null.
    template <class T> const T* payload() const { return std::get_if<T>(&value); }

    // The short label the editor and the phone's drag labels show.
    std::string title() const;
    // Whether carrying the action out reads the key's pin.
    bool needsPin() const;

    bool operator==(const DeckExitAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckExitAction& a);
// Exactly one member must be a case name (other members are ignored); throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckExitAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckExitAction> {
    std::size_t operator()(const velto::DeckExitAction& a) const noexcept;
};
