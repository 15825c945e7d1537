#include "VeltoMacKit/actions/ExitActionExecutor.h"

#include "VeltoMacKit/deck/ParsedURL.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace velto {

struct ExitActionExecutor::Run {
    std::optional<std::string> bundleID;
    std::string appPath;
    // The clipboard's change count before the first step, and again at each copy.
    int64_t pasteboardMark = 0;
    // Whether this press already said that windows cannot be managed here.
    bool toldWindowsUnavailable = false;

    std::string name() const { return bundleID ? *bundleID : "that app"; }
};

ExitActionExecutor::ExitActionExecutor(DeckOperationRunner& runner, PinLookup pins)
    : runner_(runner)
    , pins_(std::move(pins)) {}

bool ExitActionExecutor::windowsAllowed(Run& run) {
    const auto why = runner_.desktop().applications->windowControlUnavailable();
    if (!why) return true;
    // One line a press, however many of its steps need windows.
    if (!std::exchange(run.toldWindowsUnavailable, true)) runner_.log("deck: " + *why);
    return false;
}

asio::awaitable<void> ExitActionExecutor::perform(DeckExitAction action, std::optional<std::string> bundleID,
                                                  std::string appURL) {
    // A cancelled press goes on with its pauses cut short. Set here, not in a helper coroutine: awaiting one
    // throws once the task is cancelled.
    const bool before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const DeckDesktop& desktop = runner_.desktop();
    const std::optional<std::string> frontmost = desktop.applications->frontmostBundleID();
    const std::string target = bundleID.value_or("");
    const std::string pin = bundleID && pins_ ? pins_(*bundleID) : std::string();
    const std::string clipboard = desktop.pasteboard->text().value_or("");
    std::optional<UnicodeText> frontmostText;
    if (frontmost) frontmostText = UnicodeText(*frontmost);
    const DeckActionPlan plan =
        DeckActionPlan::build(action, UnicodeText(target), frontmostText, pin, clipboard);

    Run run{std::move(bundleID), DeckOperationRunner::pathOf(appURL), desktop.pasteboard->changeCount()};
    for (const auto& step : plan.steps) {
        // Awaited into a named local: g++ 12 miscompiles a co_await inside a condition that leaves.
        const bool goOn = co_await runStep(step, run);
        if (!goOn) break;
    }
    co_await asio::this_coro::throw_if_cancelled(before);
}

asio::awaitable<bool> ExitActionExecutor::runStep(const DeckActionStep& step, Run& run) {
    using Case = DeckActionStep::Case;
    const DeckDesktop& desktop = runner_.desktop();
    DesktopActions& actions = *desktop.actions;
    auto firstInstance = [&]() -> std::optional<int32_t> {
        if (!run.bundleID) return std::nullopt;
        const auto instances = desktop.applications->running(*run.bundleID);
        if (instances.empty()) return std::nullopt;
        return instances.front().processID;
    };

    switch (step.kind()) {
    case Case::press: {
        const auto& keystroke = *step.payload<DeckKeystroke>();
        actions.postKeystroke(keystroke.keyCode, SystemShortcut::eventFlags(keystroke.modifiers));
        co_await runner_.pause(kChordPause);
        break;
    }
    case Case::copySelection:
        run.pasteboardMark = desktop.pasteboard->changeCount();
        actions.postKeystroke(kCopyKeyCode, EventFlags::command());
        break;
    case Case::requireFreshPasteboard: {
        const bool changed = co_await runner_.waitForPasteboardChange(run.pasteboardMark);
        if (!changed) {
            runner_.log("deck: nothing was selected, so nothing was sent");
            co_return false;
        }
        break;
    }
    case Case::activateTarget:
        desktop.opener->openApplication(run.appPath);
        break;
    case Case::awaitFrontmost:
        // Where the front app cannot be seen, waiting for it would only run out the clock.
        if (!desktop.applications->windowControlUnavailable())
            co_await runner_.waitUntilFrontmost(run.bundleID);
        break;
    case Case::hideTarget:
        if (!windowsAllowed(run)) break;
        if (auto pid = firstInstance()) desktop.applications->hide(*pid);
        break;
    case Case::hideOthers:
        if (windowsAllowed(run)) desktop.applications->hideOthers();
        break;
    case Case::quitTarget:
        if (auto pid = firstInstance()) desktop.applications->terminate(*pid);
        break;
    case Case::relaunchTarget:
        co_await runner_.waitUntilTerminated(run.bundleID);
        desktop.opener->openApplication(run.appPath);
        break;
    case Case::exposeTarget:
        actions.postShortcut(SystemShortcut::Identifier::applicationWindows);
        break;
    case Case::tileWindow:
        if (!windowsAllowed(run)) break;
        if (!actions.tile(*step.payload<DeckTile>(), run.bundleID))
            runner_.log("deck: " + run.name() + " has no window to move");
        break;
    case Case::toggleFullScreen:
        if (!windowsAllowed(run)) break;
        if (!actions.toggleFullScreen(run.bundleID))
            runner_.log("deck: " + run.name() + " would not go full screen");
        break;
    case Case::openURL: {
        const auto& open = *step.payload<DeckActionStep::OpenURL>();
        if (!ParsedURL::parse(open.url)) {
            runner_.log("deck: that link could not be read");
            break;
        }
        desktop.opener->openURL(open.url, open.inTargetApp ? std::optional(run.appPath) : std::nullopt,
                                !open.background);
        break;
    }
    case Case::runScript: {
        const auto failure =
            co_await actions.scriptFailure(step.payload<DeckActionStep::RunScript>()->source);
        if (failure) runner_.log("deck: " + *failure);
        break;
    }
    case Case::clickMenuItem: {
        const auto& menu = *step.payload<DeckMenuAction>();
        const auto outcome = actions.pressMenuItem(menu, run.bundleID);
        if (auto* disabled = std::get_if<MenuItemClicker::Disabled>(&outcome))
            runner_.log("deck: " + disabled->title + " is greyed out right now");
        else if (std::holds_alternative<MenuItemClicker::NotRunning>(outcome))
            runner_.log("deck: " + menu.label.str() + " needs " + run.name() + " running");
        else if (!std::holds_alternative<MenuItemClicker::Pressed>(outcome))
            runner_.log("deck: " + run.name() + " has no " + menu.item.str() + " to press");
        break;
    }
    case Case::launchWithArguments:
        desktop.opener->openNewInstance(run.appPath,
                                        step.payload<DeckActionStep::LaunchWithArguments>()->arguments);
        break;
    case Case::runCommand: {
        const auto& command = *step.payload<DeckActionStep::RunCommand>();
        if (desktop.processes->isExecutableFile(command.executable)) {
            runner_.runProcess(command.executable, command.arguments);
        } else {
            runner_.log("deck: " + command.executable + " is not installed, opening the app instead");
            desktop.opener->openApplication(run.appPath);
        }
        break;
    }
    case Case::runShortcut:
        runner_.runProcess("/usr/bin/shortcuts", {"run", step.payload<DeckActionStep::RunShortcut>()->name});
        break;
    case Case::postMediaKey:
        if (!actions.postMediaKey(*step.payload<DeckMediaKey>()))
            runner_.log("deck: the transport keys are not available");
        break;
    case Case::requireRunning:
        if (!firstInstance()) co_return false;
        break;
    case Case::ensureRunning:
        if (firstInstance()) break;
        desktop.opener->launchInBackground(run.appPath);
        co_await runner_.waitUntilLaunched(run.bundleID);
        break;
    }
    co_return true;
}

} // namespace velto
