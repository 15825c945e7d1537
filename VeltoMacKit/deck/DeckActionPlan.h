#pragma once

// An exit action turned into run-time steps for one press, aimed at the key's app, from the state of the
// desktop at that moment: which app is in front, the key's pin and the clipboard. Every decision about what
// to do is made here; carrying the steps out is the executor's.

#include "VeltoMacKit/deck/DeckExitAction.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto {

struct DeckActionStep {
    enum class Case : uint8_t {
        copySelection,          // note the clipboard's change count, then press copy in the frontmost app
        requireFreshPasteboard, // wait briefly for the clipboard to change; stop the plan when it does not
        activateTarget,         // bring the target forward, launching it when it is not running
        awaitFrontmost,         // wait briefly until the target is frontmost
        press,                  // post the chord to whatever app is frontmost
        hideTarget,
        hideOthers,
        quitTarget,
        relaunchTarget, // wait until the target has quit, then open it again
        exposeTarget,   // show the frontmost app's windows
        tileWindow,
        toggleFullScreen,
        openURL,
        runScript,
        clickMenuItem,
        launchWithArguments, // a new instance of the target with these arguments
        runCommand,
        runShortcut,
        postMediaKey,
        requireRunning, // end the plan here unless the target runs
        ensureRunning,  // launch the target in the background unless it runs
    };

    template <Case C> struct Bare { bool operator==(const Bare&) const = default; };
    struct OpenURL {
        std::string url;
        bool background = false;
        bool inTargetApp = false;
        bool operator==(const OpenURL&) const = default;
    };
    struct RunScript {
        std::string source;
        bool operator==(const RunScript&) const = default;
    };
    struct LaunchWithArguments {
        std::vector<std::string> arguments;
        bool operator==(const LaunchWithArguments&) const = default;
    };
    struct RunCommand {
        std::string executable;
        std::vector<std::string> arguments;
        bool operator==(const RunCommand&) const = default;
    };
    struct RunShortcut {
        std::string name;
        bool operator==(const RunShortcut&) const = default;
    };
    // One alternative per case, at the case's index.
    using Payload = std::variant<
        Bare<Case::copySelection>, Bare<Case::requireFreshPasteboard>, Bare<Case::activateTarget>,
        Bare<Case::awaitFrontmost>, DeckKeystroke, Bare<Case::hideTarget>, Bare<Case::hideOthers>,
        Bare<Case::quitTarget>, Bare<Case::relaunchTarget>, Bare<Case::exposeTarget>, DeckTile,
        Bare<Case::toggleFullScreen>, OpenURL, RunScript, DeckMenuAction, LaunchWithArguments, RunCommand,
        RunShortcut, DeckMediaKey, Bare<Case::requireRunning>, Bare<Case::ensureRunning>>;

    Payload value;

    template <Case C> static DeckActionStep bare() { return {Bare<C>{}}; }
    static DeckActionStep press(DeckKeystroke k) { return {std::move(k)}; }
    static DeckActionStep tileWindow(DeckTile t) { return {t}; }
    static DeckActionStep openURL(std::string url, bool background, bool inTargetApp) {
        return {OpenURL{std::move(url), background, inTargetApp}};
    }
    static DeckActionStep runScript(std::string source) { return {RunScript{std::move(source)}}; }
    static DeckActionStep clickMenuItem(DeckMenuAction m) { return {std::move(m)}; }
    static DeckActionStep launchWithArguments(std::vector<std::string> a) {
        return {LaunchWithArguments{std::move(a)}};
    }
    static DeckActionStep runCommand(std::string executable, std::vector<std::string> arguments) {
        return {RunCommand{std::move(executable), std::move(arguments)}};
    }
    static DeckActionStep runShortcut(std::string name) { return {RunShortcut{std::move(name)}}; }
    static DeckActionStep postMediaKey(DeckMediaKey k) { return {k}; }

    Case kind() const { return Case(value.index()); }
    template <class T> const T* payload() const { return std::get_if<T>(&value); }

    bool operator==(const DeckActionStep&) const = default;
};

struct DeckActionPlan {
    // The action the plan was built for, unchanged.
    DeckExitAction action;
    // In the order they run; empty when there is nothing to do (also when a template cannot be filled).
    std::vector<DeckActionStep> steps;

    // `bundleID` is the target's (empty when the key's app has none); `frontmostBundleID` is absent when no
    // app with an identifier is in front. Pure: never fails, no effects.
    static DeckActionPlan build(const DeckExitAction& action, const UnicodeText& bundleID,
                                const std::optional<UnicodeText>& frontmostBundleID, std::string_view pin,
                                std::string_view clipboard);

    bool operator==(const DeckActionPlan&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::DeckActionStep> {
    std::size_t operator()(const velto::DeckActionStep& s) const noexcept;
};
template <> struct std::hash<velto::DeckActionPlan> {
    std::size_t operator()(const velto::DeckActionPlan& p) const noexcept;
};
