#include "VeltoMacKit/actions/DeckOperationRunner.h"

#include "VeltoMacKit/deck/DeckDesktopWays.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace velto {

DeckOperationRunner::DeckOperationRunner(DeckDesktop desktop, SleepClock& clock, Log log)
    : desktop_(std::move(desktop))
    , clock_(clock)
    , log_(std::move(log)) {}

asio::awaitable<void> DeckOperationRunner::pause(Duration duration) {
    const bool cancelled = co_await cancelledNow();
    if (cancelled) co_return;
    co_await sleepQuietly(clock_, clock_.now().advanced(duration));
}

std::string DeckOperationRunner::pathOf(std::string_view appURL) {
    constexpr std::string_view scheme = "file://";
    if (appURL.substr(0, scheme.size()) != scheme) return std::string(appURL);
    std::string_view rest = appURL.substr(scheme.size());
    // "file://localhost/..." names this machine too.
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            path.push_back(char(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    return path;
}

std::string DeckOperationRunner::appName(std::string_view path) {
    constexpr std::string_view ending = ".desktop";
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.ends_with(ending)) path.remove_suffix(ending.size());
    return std::string(path);
}

void DeckOperationRunner::logFailure(std::string_view what, const AppOpener::Failure& failure) const {
    if (failure) log("deck: " + std::string(what) + " could not be opened: " + *failure);
}

asio::awaitable<void> DeckOperationRunner::runProcess(std::string executable,
                                                      std::vector<std::string> arguments) {
    co_await desktopCall(&ProcessLauncher::launch, desktop_.processes, std::move(executable),
                         std::move(arguments));
}

asio::awaitable<void> DeckOperationRunner::hideOthers() {
    // A round trip to the window manager for each window, and /proc for the app in front.
    co_await desktopCall(&DesktopApplications::hideOthers, desktop_.applications);
}

asio::awaitable<std::optional<int32_t>>
DeckOperationRunner::firstInstance(std::optional<std::string> bundleID) {
    if (!bundleID) co_return std::nullopt;
    const auto instances =
        co_await desktopCall(&DesktopApplications::running, desktop_.applications, std::move(*bundleID));
    if (instances.empty()) co_return std::nullopt;
    co_return instances.front().processID;
}

asio::awaitable<void> DeckOperationRunner::perform(DeckOperation operation) {
    // A cancelled press goes on with its pauses cut short. Set here, not in a helper coroutine: awaiting one
    // throws once the task is cancelled.
    const bool before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await carryOut(operation);
    co_await asio::this_coro::throw_if_cancelled(before);
}

asio::awaitable<void> DeckOperationRunner::carryOut(const DeckOperation& operation) {
    using Kind = DeckOperation::Kind;
    auto& actions = *desktop_.actions;
    switch (operation.kind) {
    case Kind::launchApps:
        for (const auto& path : operation.appPaths) {
            const std::string file = path.str();
            const AppOpener::Failure failure =
                co_await desktopCall(&AppOpener::openApplication, desktop_.opener, file);
            logFailure(appName(file), failure);
            co_await pause(kLaunchGap);
        }
        break;
    case Kind::muteMicrophone: {
        const uint8_t state = actions.toggleMicrophone();
        if (state == 2)
            log("deck: there is no microphone to mute");
        else
            log(std::string("deck: microphone ") + (state == 1 ? "muted" : "live"));
        break;
    }
    case Kind::muteOutput:
        if (actions.toggleOutput() == 2) actions.postMediaKey(DeckMediaKey::mute);
        break;
    case Kind::cameraPreview: {
        const auto why = co_await useTool(&SystemTools::cameraPreview);
        if (why) log("deck: the camera could not be opened: " + *why);
        break;
    }
    case Kind::screenshot: {
        const bool taken = co_await useTool(&SystemTools::screenshot);
        if (!taken) log("deck: this desktop has no screenshot tool");
        break;
    }
    case Kind::screenRecording: {
        const std::string outcome = co_await useTool(&SystemTools::screenRecording);
        log("deck: " + outcome);
        break;
    }
    case Kind::hideOthers:
        if (const auto why = desktop_.applications->windowControlUnavailable())
            log("deck: " + *why);
        else
            co_await hideOthers();
        break;
    case Kind::missionControl:
        actions.postShortcut(SystemShortcut::Identifier::missionControl);
        break;
    case Kind::showDesktop:
        actions.postShortcut(SystemShortcut::Identifier::showDesktop);
        break;
    case Kind::lockScreen: {
        // Awaited into a named local: g++ 12 miscompiles a co_await in a condition.
        const std::optional<std::string> why = co_await desktopCall(&SystemTools::lockScreen, desktop_.tools);
        if (why) log("deck: the screen could not be locked - " + *why);
        break;
    }
    case Kind::sleepDisplays: {
        const bool asleep = co_await useTool(&SystemTools::sleepDisplays);
        if (!asleep) log("deck: the displays could not be put to sleep");
        break;
    }
    case Kind::playPause:
        actions.postMediaKey(DeckMediaKey::playPause);
        break;
    case Kind::nextTrack:
        actions.postMediaKey(DeckMediaKey::next);
        break;
    case Kind::previousTrack:
        actions.postMediaKey(DeckMediaKey::previous);
        break;
    case Kind::openLink:
        if (auto url = DeckOperation::linkURL(operation.value.view())) {
            const std::optional<std::string> byItsScheme;
            const AppOpener::Failure failure =
                co_await desktopCall(&AppOpener::openURL, desktop_.opener, *url, byItsScheme, true);
            logFailure(*url, failure);
        } else {
            log("deck: that link could not be read");
        }
        break;
    case Kind::obsScene:
        desktop_.studio->connectIfNeeded();
        desktop_.studio->setScene(operation.value.str());
        log("deck: OBS scene " + operation.value.str());
        break;
    case Kind::runShortcut:
        // Stays stored, and says at each press why it does nothing here.
        log(DeckDesktopWays::unavailableLine(operation.displayTitle(),
                                             *DeckDesktopWays::whyUnavailable(operation.kind)));
        break;
    }
}

asio::awaitable<void> DeckOperationRunner::openApplication(std::string appURL) {
    // A cancelled press goes on with its pauses cut short. Set here, not in a helper coroutine: awaiting one
    // throws once the task is cancelled.
    const bool before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // The overview is asked of the desktop shell over the bus.
    const bool overviewShows = co_await desktopCall(&DesktopActions::overviewOnScreen, desktop_.actions);
    if (overviewShows) {
        desktop_.actions->postShortcut(SystemShortcut::Identifier::missionControl);
        co_await pause(kOverviewDismissal);
    }
    const std::string path = pathOf(appURL);
    const AppOpener::Failure failure =
        co_await desktopCall(&AppOpener::openApplication, desktop_.opener, path);
    logFailure(appName(path), failure);
    co_await asio::this_coro::throw_if_cancelled(before);
}

// In the waits the deadline is taken once; the first test comes before any pause, so a condition that
// already holds returns at once.

asio::awaitable<bool> DeckOperationRunner::waitForPasteboardChange(int64_t mark) {
    const SleepInstant deadline = clock_.now().advanced(kPasteboardWindow);
    while (clock_.now() < deadline) {
        if (desktop_.pasteboard->changeCount() != mark) co_return true;
        co_await pause(kPasteboardPoll);
    }
    co_return false;
}

asio::awaitable<void> DeckOperationRunner::waitUntilFrontmost(std::optional<std::string> bundleID) {
    if (!bundleID) co_return;
    const SleepInstant deadline = clock_.now().advanced(kFrontmostWindow);
    while (clock_.now() < deadline) {
        if (desktop_.applications->frontmostBundleID() == bundleID) {
            co_await pause(kFrontmostSettle);
            co_return;
        }
        co_await pause(kFrontmostPoll);
    }
}

asio::awaitable<void> DeckOperationRunner::waitUntilTerminated(std::optional<std::string> bundleID) {
    const SleepInstant deadline = clock_.now().advanced(kTerminationWindow);
    while (clock_.now() < deadline) {
        // Awaited into a named local: g++ 12 miscompiles a co_await inside a condition that leaves.
        const auto running = co_await firstInstance(bundleID);
        if (!running) co_return;
        co_await pause(kTerminationPoll);
    }
}

asio::awaitable<void> DeckOperationRunner::waitUntilLaunched(std::optional<std::string> bundleID) {
    const SleepInstant deadline = clock_.now().advanced(kLaunchWindow);
    // Any of its processes: the one showing the window need not be the first (a launcher's child).
    auto launched = [](const std::shared_ptr<DesktopApplications>& applications,
                       const std::string& bundleID) {
        const auto instances = applications->running(bundleID);
        return std::any_of(instances.begin(), instances.end(),
                           [](const DesktopApplications::Instance& i) { return i.finishedLaunching; });
    };
    while (clock_.now() < deadline) {
        if (bundleID) {
            // Awaited into a named local: g++ 12 miscompiles a co_await inside a condition that leaves.
            const bool up = co_await desktopCall(launched, desktop_.applications, *bundleID);
            if (up) co_return;
        }
        co_await pause(kLaunchPoll);
    }
}

} // namespace velto
