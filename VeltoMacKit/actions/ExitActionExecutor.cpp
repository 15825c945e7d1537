#include "VeltoMacKit/actions/ExitActionExecutor.h"

#include "VeltoCore/runtime/ResumeOnce.h"
#include "VeltoMacKit/deck/DeckDesktopWays.h"
#include "VeltoMacKit/deck/DeckPin.h"
#include "VeltoMacKit/deck/ParsedURL.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <utility>

namespace velto {

namespace {

// Only a link template or a script that holds a clipboard token is filled from the clipboard.
bool readsClipboard(const DeckExitAction& action) {
    if (const auto* url = action.payload<DeckURLAction>())
        return !url->pinIsDestination && DeckPin::usesClipboard(url->urlTemplate.view());
    if (const auto* script = action.payload<DeckScriptAction>())
        return DeckPin::usesClipboard(script->source.view());
    return false;
}

struct ClipboardReadInitiation {
    std::shared_ptr<Pasteboard> pasteboard;

    template <typename Handler> void operator()(Handler&& handler) {
        auto resume =
            std::make_shared<ResumeOnceReturning<std::optional<std::string>>>(std::forward<Handler>(handler));
        pasteboard->readText(
            [resume](std::optional<std::string> text) { resume->resumeReturning(std::move(text)); });
    }
};

// The clipboard's text, read while the press waits and everything else on the executor goes on.
asio::awaitable<std::string> clipboardText(std::shared_ptr<Pasteboard> pasteboard) {
    ClipboardReadInitiation initiation{std::move(pasteboard)};
    const std::optional<std::string> text =
        co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                      void(std::exception_ptr, std::optional<std::string>)>(
            initiation, asio::use_awaitable);
    co_return text.value_or("");
}

struct PlayerPressInitiation {
    std::shared_ptr<MediaPlayerRemote> players;
    DeckDesktopWays::PlayerCommand command;

    template <typename Handler> void operator()(Handler&& handler) {
        auto resume = std::make_shared<ResumeOnceReturning<bool>>(std::forward<Handler>(handler));
        if (!players) {
            resume->resumeReturning(false);
            return;
        }
        players->press(command.player, command.key, [resume](bool taken) { resume->resumeReturning(taken); });
    }
};

// Whether the player took the command; the player answers in its own time, off the executor.
asio::awaitable<bool> pressPlayer(std::shared_ptr<MediaPlayerRemote> players,
                                  DeckDesktopWays::PlayerCommand command) {
    PlayerPressInitiation initiation{std::move(players), std::move(command)};
    const bool taken =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, bool)>(
            initiation, asio::use_awaitable);
    co_return taken;
}

// What asking each of an app's processes came to.
struct Asked {
    // It had a process to ask.
    bool running = false;
    // One of them said yes.
    bool any = false;
};

} // namespace

struct ExitActionExecutor::Run {
    DeckExitAction::Case kind = DeckExitAction::Case::none;
    std::optional<std::string> bundleID;
    // The catalogue's identifier of the key's app.
    std::optional<std::string> catalogueID;
    std::string appPath;
    // The clipboard's change count before the first step, and again at each copy.
    int64_t pasteboardMark = 0;
    // Whether this press already said that windows cannot be managed here.
    bool toldWindowsUnavailable = false;
    // A menu item the app's own command line carries out, which starts the app as well when it does not run.
    std::optional<DeckDesktopWays::MenuWay> menuWay;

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
    // A stored action whose tool this desktop lacks stays stored and says so at each press.
    if (const auto why = DeckDesktopWays::whyUnavailable(action)) {
        runner_.log(DeckDesktopWays::unavailableLine(action.title(), *why));
        co_await asio::this_coro::throw_if_cancelled(before);
        co_return;
    }
    const std::optional<std::string> frontmost = desktop.applications->frontmostBundleID();
    const std::string target = bundleID.value_or("");
    const std::string pin = bundleID && pins_ ? pins_(*bundleID) : std::string();
    std::string clipboard;
    if (readsClipboard(action)) clipboard = co_await clipboardText(desktop.pasteboard);
    std::optional<UnicodeText> frontmostText;
    if (frontmost) frontmostText = UnicodeText(*frontmost);
    const DeckActionPlan plan =
        DeckActionPlan::build(action, UnicodeText(target), frontmostText, pin, clipboard);

    std::optional<std::string> catalogueID = bundleID;
    if (bundleID && desktop.catalogueIdentifier) catalogueID = desktop.catalogueIdentifier(*bundleID);
    Run run{action.kind(),
            std::move(bundleID),
            std::move(catalogueID),
            DeckOperationRunner::pathOf(appURL),
            desktop.pasteboard->changeCount(),
            false,
            {}};
    if (const auto* menu = action.payload<DeckMenuAction>(); menu && run.catalogueID)
        run.menuWay = DeckDesktopWays::menuWay(*run.catalogueID, *menu);
    for (const auto& step : plan.steps) {
        // Awaited into a named local: g++ 12 miscompiles a co_await inside a condition that leaves.
        const bool goOn = co_await runStep(step, run);
        if (!goOn) break;
    }
    co_await asio::this_coro::throw_if_cancelled(before);
}

asio::awaitable<void> ExitActionExecutor::pressByItsWay(const DeckMenuAction& menu, Run& run) {
    const DeckDesktop& desktop = runner_.desktop();
    const auto& way = *run.menuWay;
    const auto chord = [&]() -> asio::awaitable<void> {
        desktop.actions->postKeystroke(way.chord.keyCode, SystemShortcut::eventFlags(way.chord.modifiers));
        co_await runner_.pause(kChordPause);
    };
    // The shortcut goes only to a window of the app known to be in front; anywhere else it would land in
    // whatever app is.
    if (run.bundleID && desktop.applications->frontmostBundleID() == run.bundleID) {
        co_await chord();
        co_return;
    }
    if (way.argument) {
        // The app's command line: a running app opens just that in its running copy, and one that does not
        // run starts with it.
        const std::vector<std::string> arguments{*way.argument};
        const AppOpener::Failure failure =
            co_await runner_.desktopCall(&AppOpener::openNewInstance, desktop.opener, run.appPath, arguments);
        runner_.logFailure(run.name(), failure);
        co_return;
    }
    // Brought forward through the window manager where it lets us, and pressed once it is in front.
    if (!windowsAllowed(run)) co_return;
    const AppOpener::Failure failure =
        co_await runner_.desktopCall(&AppOpener::openApplication, desktop.opener, run.appPath);
    runner_.logFailure(run.name(), failure);
    co_await runner_.waitUntilFrontmost(run.bundleID);
    if (run.bundleID && desktop.applications->frontmostBundleID() == run.bundleID)
        co_await chord();
    else
        runner_.log("deck: " + run.name() + " did not come to the front, so " + menu.item.str() +
                    " was not pressed");
}

asio::awaitable<bool> ExitActionExecutor::runStep(const DeckActionStep& step, Run& run) {
    using Case = DeckActionStep::Case;
    const DeckDesktop& desktop = runner_.desktop();
    DesktopActions& actions = *desktop.actions;
    // Opening, launching, asking which apps run and asking the window manager may block: they go off the
    // hub's executor.
    const auto openApp = [&]() -> asio::awaitable<void> {
        const AppOpener::Failure failure =
            co_await runner_.desktopCall(&AppOpener::openApplication, desktop.opener, run.appPath);
        runner_.logFailure(run.name(), failure);
    };
    // Asks each of the app's processes: its windows may belong to one other than the one launched.
    const auto eachInstance = [&](auto ask) -> asio::awaitable<Asked> {
        auto call = [](const std::shared_ptr<DesktopApplications>& applications,
                       const std::optional<std::string>& bundleID, auto ask) {
            Asked asked;
            if (bundleID)
                for (const auto& instance : applications->running(*bundleID)) {
                    asked.running = true;
                    asked.any = ask(*applications, instance.processID) || asked.any;
                }
            return asked;
        };
        const Asked asked = co_await runner_.desktopCall(call, desktop.applications, run.bundleID, ask);
        co_return asked;
    };

    switch (step.kind()) {
    case Case::press: {
        // The desktop's own shortcut goes to the next window of the app in front, not the Mac's chord.
        if (run.kind == DeckExitAction::Case::cycleWindows) {
            actions.postShortcut(SystemShortcut::Identifier::nextWindowOfApp);
        } else {
            const DeckKeystroke chord = DeckDesktopWays::postedChord(*step.payload<DeckKeystroke>());
            actions.postKeystroke(chord.keyCode, SystemShortcut::eventFlags(chord.modifiers));
        }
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
        co_await openApp();
        break;
    case Case::awaitFrontmost:
        // Where the front app cannot be seen, waiting for it would only run out the clock.
        if (!desktop.applications->windowControlUnavailable())
            co_await runner_.waitUntilFrontmost(run.bundleID);
        break;
    case Case::hideTarget: {
        if (!windowsAllowed(run)) break;
        auto hide = [](DesktopApplications& applications, int32_t pid) {
            applications.hide(pid);
            return true;
        };
        co_await eachInstance(hide);
        break;
    }
    case Case::hideOthers:
        if (windowsAllowed(run)) co_await runner_.hideOthers();
        break;
    case Case::quitTarget: {
        auto quit = [](DesktopApplications& applications, int32_t pid) {
            return applications.terminate(pid);
        };
        const Asked asked = co_await eachInstance(quit);
        if (asked.running && !asked.any) runner_.log("deck: " + run.name() + " has no window to close");
        break;
    }
    case Case::relaunchTarget:
        co_await runner_.waitUntilTerminated(run.bundleID);
        co_await openApp();
        break;
    case Case::exposeTarget:
        actions.postShortcut(SystemShortcut::Identifier::applicationWindows);
        break;
    case Case::tileWindow: {
        if (!windowsAllowed(run)) break;
        const DeckTile tile = *step.payload<DeckTile>();
        const bool moved =
            co_await runner_.desktopCall(&DesktopActions::tile, desktop.actions, tile, run.bundleID);
        if (!moved) runner_.log("deck: " + run.name() + " has no window to move");
        break;
    }
    case Case::toggleFullScreen: {
        if (!windowsAllowed(run)) break;
        const bool toggled =
            co_await runner_.desktopCall(&DesktopActions::toggleFullScreen, desktop.actions, run.bundleID);
        if (!toggled) runner_.log("deck: " + run.name() + " would not go full screen");
        break;
    }
    case Case::openURL: {
        const auto& open = *step.payload<DeckActionStep::OpenURL>();
        if (!ParsedURL::parse(open.url)) {
            runner_.log("deck: that link could not be read");
            break;
        }
        const std::optional<std::string> application =
            open.inTargetApp ? std::optional(run.appPath) : std::nullopt;
        const AppOpener::Failure failure = co_await runner_.desktopCall(
            &AppOpener::openURL, desktop.opener, open.url, application, !open.background);
        runner_.logFailure(open.url, failure);
        break;
    }
    case Case::runScript: {
        const std::string& source = step.payload<DeckActionStep::RunScript>()->source;
        if (auto player = DeckDesktopWays::playerCommand(source)) {
            const bool taken = co_await pressPlayer(desktop.players, std::move(*player));
            if (!taken) runner_.log("deck: that action could not be run");
            break;
        }
        const auto failure = co_await actions.scriptFailure(source);
        if (failure) runner_.log("deck: " + *failure);
        break;
    }
    case Case::clickMenuItem: {
        const auto& menu = *step.payload<DeckMenuAction>();
        if (run.menuWay) {
            co_await pressByItsWay(menu, run);
            break;
        }
        // Awaited into a named local: see DESIGN on g++ 12 and temporaries inside co_await.
        const MenuItemClicker::Outcome outcome = co_await actions.pressMenuItem(menu, run.bundleID);
        if (auto* disabled = std::get_if<MenuItemClicker::Disabled>(&outcome))
            runner_.log("deck: " + disabled->title + " is greyed out right now");
        else if (std::holds_alternative<MenuItemClicker::NotRunning>(outcome))
            runner_.log("deck: " + menu.label.str() + " needs " + run.name() + " running");
        else if (!std::holds_alternative<MenuItemClicker::Pressed>(outcome))
            runner_.log("deck: " + run.name() + " has no " + menu.item.str() + " to press");
        break;
    }
    case Case::launchWithArguments: {
        const auto& arguments = step.payload<DeckActionStep::LaunchWithArguments>()->arguments;
        const AppOpener::Failure failure =
            co_await runner_.desktopCall(&AppOpener::openNewInstance, desktop.opener, run.appPath, arguments);
        runner_.logFailure(run.name(), failure);
        break;
    }
    case Case::runCommand: {
        const auto& command = *step.payload<DeckActionStep::RunCommand>();
        // A Mac tool's own place stands for the same tool on the PATH. Answers the missing program, if any.
        auto launch = [](const std::shared_ptr<ProcessLauncher>& processes,
                         const DeckActionStep::RunCommand& command) -> std::optional<std::string> {
            std::optional<std::string> program;
            std::string missing = command.executable;
            if (const auto onPath = DeckDesktopWays::commandOnPath(command.executable)) {
                const char* path = std::getenv("PATH");
                program =
                    DeckDesktopWays::findOnPath(*onPath, path ? path : "", [&](const std::string& candidate) {
                        return processes->isExecutableFile(candidate);
                    });
                missing = *onPath;
            } else if (processes->isExecutableFile(command.executable)) {
                program = command.executable;
            }
            if (!program) return missing;
            processes->launch(*program, command.arguments);
            return std::nullopt;
        };
        const auto missing = co_await runner_.desktopCall(launch, desktop.processes, command);
        if (missing) {
            runner_.log("deck: " + *missing + " is not installed, opening the app instead");
            co_await openApp();
        }
        break;
    }
    case Case::runShortcut: {
        // Never reached: the action is refused before its plan is built.
        break;
    }
    case Case::postMediaKey:
        if (!actions.postMediaKey(*step.payload<DeckMediaKey>()))
            runner_.log("deck: the transport keys are not available");
        break;
    case Case::requireRunning: {
        const auto pid = co_await runner_.firstInstance(run.bundleID);
        if (!pid) co_return false;
        break;
    }
    case Case::ensureRunning: {
        // The item's own command line starts the app itself: a launch here would open a window of its own.
        if (run.menuWay && run.menuWay->argument) break;
        const auto pid = co_await runner_.firstInstance(run.bundleID);
        if (pid) break;
        const AppOpener::Failure failure =
            co_await runner_.desktopCall(&AppOpener::launchInBackground, desktop.opener, run.appPath);
        runner_.logFailure(run.name(), failure);
        co_await runner_.waitUntilLaunched(run.bundleID);
        break;
    }
    }
    co_return true;
}

} // namespace velto
