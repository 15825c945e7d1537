/*
 * Translates an exit action into the ordered steps of one press, and hashes steps and plans.
 * build() works out whether the target is in front, and planSteps() picks the steps by the
 * action's kind, filling templates from the pin and, for URLs and scripts, the clipboard. The
 * result depends on the arguments alone, and nothing is carried out here. Order within a plan
 * matters, since a later step relies on the state an earlier one leaves, such as the target being
 * frontmost before a chord is posted.
 */
#include "VeltoMacKit/deck/DeckActionPlan.h"

#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using Step = DeckActionStep;
using C = DeckActionStep::Case;
using A = DeckExitAction::Case;

namespace {

// The fixed chords the plans press: activate-first set, no label.
DeckKeystroke chord(uint16_t keyCode, uint32_t modifiers) {
    return DeckKeystroke{keyCode, modifiers, true, UnicodeText{}};
}
const DeckKeystroke paste = chord(9, DeckKeystroke::command);
const DeckKeystroke newTab = chord(17, DeckKeystroke::command);
const DeckKeystroke returnKey = chord(36, 0);
const DeckKeystroke nextWindow = chord(50, DeckKeystroke::command);

// Waiting belongs to activation because chords go to whichever app is frontmost; without it a
// press could land in the app being left.
std::vector<Step> activation() {
    return {Step::bare<C::activateTarget>(), Step::bare<C::awaitFrontmost>()};
}

std::vector<Step> planSteps(const DeckExitAction& action, bool targetIsFrontmost, std::string_view pin,
                            std::string_view clipboard) {
    // The activation prefix: nothing when the target already is in front.
    const auto prefixed = [&](Step last) {
        std::vector<Step> out = targetIsFrontmost ? std::vector<Step>{} : activation();
        out.push_back(std::move(last));
        return out;
    };
    switch (action.kind()) {
    case A::none:
        return {};
    case A::keystroke: {
        // The payload is dereferenced unchecked here and in the cases below, so the type named
        // must be the one the action holds for that kind.
        const auto& k = *action.payload<DeckKeystroke>();
        if (k.activateFirst) return prefixed(Step::press(k));
        // Without activateFirst the chord goes to the app in front, even when that is not the
        // target.
        return {Step::press(k)};
    }
    case A::activate:
        return activation();
    case A::expose:
        return prefixed(Step::bare<C::exposeTarget>());
    case A::hide:
        return {Step::bare<C::hideTarget>()};
    case A::quit:
        return {Step::bare<C::quitTarget>()};
    case A::toggle:
        // A target in front is hidden, and any other is brought forward, so repeated presses
        // alternate between the two.
        if (targetIsFrontmost) return {Step::bare<C::hideTarget>()};
        return activation();
    case A::focusOnly:
        return prefixed(Step::bare<C::hideOthers>());
    case A::sendSelection:
        // Copied from whatever is in front at the press, so the target is always brought forward after.
        return {Step::bare<C::copySelection>(), Step::bare<C::requireFreshPasteboard>(),
                Step::bare<C::activateTarget>(), Step::bare<C::awaitFrontmost>(), Step::press(paste)};
    case A::searchSelection:
        // The freshness check comes before activation, so a copy that yields nothing ends the plan
        // with the target not yet brought forward and no old clipboard text pasted. The new tab
        // must then be open before the paste, and Return comes last to submit the pasted text.
        return {Step::bare<C::copySelection>(),
                Step::bare<C::requireFreshPasteboard>(),
                Step::bare<C::activateTarget>(),
                Step::bare<C::awaitFrontmost>(),
                Step::press(newTab),
                Step::press(paste),
                Step::press(returnKey)};
    case A::cycleWindows:
        return prefixed(Step::press(nextWindow));
    case A::tile:
        return prefixed(Step::tileWindow(*action.payload<DeckTile>()));
    case A::fullScreen:
        return prefixed(Step::bare<C::toggleFullScreen>());
    case A::relaunch:
        return {Step::bare<C::quitTarget>(), Step::bare<C::relaunchTarget>()};
    case A::openURL: {
        const auto& u = *action.payload<DeckURLAction>();
        auto url = u.url(pin, clipboard);
        // A template that cannot be filled gives an empty plan, not a partial one.
        if (!url) return {};
        return {Step::openURL(std::move(*url), u.background, u.inTargetApp)};
    }
    case A::runScript: {
        const auto& s = *action.payload<DeckScriptAction>();
        auto source = s.expandedSource(pin, clipboard);
        if (!source) return {};
        std::vector<Step> out;
        // Has to precede the script, because this step ends the plan when the target is not
        // running.
        if (s.requiresRunning) out.push_back(Step::bare<C::requireRunning>());
        out.push_back(Step::runScript(std::move(*source)));
        return out;
    }
    case A::menuItem: {
        const auto& m = *action.payload<DeckMenuAction>();
        // One of the two checks always comes first: requireRunning gives up on an app that is not
        // running, while ensureRunning launches it. Neither brings the target forward.
        return {m.requiresRunning ? Step::bare<C::requireRunning>() : Step::bare<C::ensureRunning>(),
                Step::clickMenuItem(m)};
    }
    case A::launch: {
        // Only the pin is offered to these arguments, and likewise to those of a command; the
        // clipboard does not reach them.
        auto arguments = action.payload<DeckLaunchAction>()->expandedArguments(pin);
        if (!arguments) return {};
        return {Step::launchWithArguments(std::move(*arguments))};
    }
    case A::command: {
        const auto& c = *action.payload<DeckCommandAction>();
        auto arguments = c.expandedArguments(pin);
        if (!arguments) return {};
        return {Step::runCommand(c.executable.str(), std::move(*arguments))};
    }
    case A::runShortcut:
        return {Step::runShortcut(action.payload<DeckShortcutAction>()->name.str())};
    case A::mediaKey:
        return {Step::postMediaKey(*action.payload<DeckMediaKey>())};
    }
    return {};
}

} // namespace

DeckActionPlan DeckActionPlan::build(const DeckExitAction& action, const UnicodeText& bundleID,
                                     const std::optional<UnicodeText>& frontmostBundleID,
                                     std::string_view pin, std::string_view clipboard) {
    // An absent frontmost identifier never equals the target's, not even an empty one, so the
    // activation steps are then kept.
    const bool targetIsFrontmost = frontmostBundleID && *frontmostBundleID == bundleID;
    return {action, planSteps(action, targetIsFrontmost, pin, clipboard)};
}

} // namespace velto

std::size_t std::hash<velto::DeckActionStep>::operator()(const velto::DeckActionStep& s) const noexcept {
    using Step = velto::DeckActionStep;
    // Steps without data all hash their payload to 0, so the index is what tells them apart, for
    // instance hideTarget at 5 from quitTarget at 7.
    std::size_t seed = std::hash<std::size_t>{}(s.value.index());
    const std::size_t payload = std::visit(
        [](const auto& p) -> std::size_t {
            using T = std::decay_t<decltype(p)>;
            // Each branch may hash only fields that the type's equality compares, or equal steps
            // could get different hashes. A new payload type that carries data needs a branch of
            // its own; otherwise it falls to the final 0 and all its values collide.
            if constexpr (std::is_same_v<T, Step::OpenURL>)
                return velto::hashFields(p.url, p.background, p.inTargetApp);
            else if constexpr (std::is_same_v<T, Step::RunScript>)
                return velto::hashField(p.source);
            else if constexpr (std::is_same_v<T, Step::LaunchWithArguments>)
                return velto::hashField(p.arguments);
            else if constexpr (std::is_same_v<T, Step::RunCommand>)
                return velto::hashFields(p.executable, p.arguments);
            else if constexpr (std::is_same_v<T, Step::RunShortcut>)
                return velto::hashField(p.name);
            else if constexpr (std::is_same_v<T, velto::DeckKeystroke> ||
                               std::is_same_v<T, velto::DeckTile> ||
                               std::is_same_v<T, velto::DeckMenuAction> ||
                               std::is_same_v<T, velto::DeckMediaKey>)
                return velto::hashField(p);
            else
                return 0;
        },
        s.value);
    velto::hashCombine(seed, payload);
    return seed;
}

std::size_t std::hash<velto::DeckActionPlan>::operator()(const velto::DeckActionPlan& p) const noexcept {
    // Covers the same two members that plan equality compares, so two actions that yield the same
    // steps still count as different plans.
    return velto::hashFields(p.action, p.steps);
}
