#pragma once

// Carries out an action key's operation on the desktop, opens the app of a deck or trackpad-dock key, starts
// programs without waiting for them, and waits for a condition on the desktop by polling. Everything runs on
// the hub's executor and suspends only while it waits, except the desktop calls that may block (launching,
// opening, the desktop's tools, asking which apps run and what their windows do, asking whether the overview
// shows): those run off it and the run resumes here with their result. The only trace of a failure is a
// "deck: " log line; an app or a link that the system would not open gets one with the system's reason.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/deck/DeckOperation.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class DeckOperationRunner {
public:
    using Log = std::function<void(const std::string&)>;

    static constexpr Duration kLaunchGap = std::chrono::milliseconds(120);
    static constexpr Duration kOverviewDismissal = std::chrono::milliseconds(160);
    static constexpr Duration kPasteboardWindow = std::chrono::milliseconds(400);
    static constexpr Duration kPasteboardPoll = std::chrono::milliseconds(20);
    static constexpr Duration kFrontmostWindow = std::chrono::milliseconds(600);
    static constexpr Duration kFrontmostPoll = std::chrono::milliseconds(20);
    static constexpr Duration kFrontmostSettle = std::chrono::milliseconds(40);
    static constexpr Duration kTerminationWindow = std::chrono::seconds(5);
    static constexpr Duration kTerminationPoll = std::chrono::milliseconds(50);
    static constexpr Duration kLaunchWindow = std::chrono::milliseconds(600);
    static constexpr Duration kLaunchPoll = std::chrono::milliseconds(40);

    DeckOperationRunner(DeckDesktop desktop, SleepClock& clock, Log log);

    // A cancelled task ends its pauses at once and goes on; no member throws.
    asio::awaitable<void> perform(DeckOperation operation);
    // Dismisses the window overview first when it shows. `appURL` is the entry's path or file URL.
    asio::awaitable<void> openApplication(std::string appURL);
    // Returns once the program has been handed to the system, not when it ends.
    asio::awaitable<void> runProcess(std::string executable, std::vector<std::string> arguments);
    // The first running instance of the app, asked off the hub's executor; none without an ID.
    asio::awaitable<std::optional<int32_t>> firstInstance(std::optional<std::string> bundleID);
    // Hides every app's windows but those of the app in front, off the hub's executor.
    asio::awaitable<void> hideOthers();

    // Makes `call(inputs...)`, a desktop call that may block, away from the hub's executor; the run resumes
    // here with its result. The call owns copies of its inputs and captures nothing (offThreadOwning): a quit
    // unwinds the waiting run while the call goes on. Name a lambda before awaiting this (g++ 12 destroys a
    // lambda written inside a co_await twice).
    template <class F, class... Inputs>
    asio::awaitable<std::invoke_result_t<F&, Inputs&...>> desktopCall(F call, Inputs... inputs) const {
        return offThreadOwning(desktop_.offThread ? desktop_.offThread->executor() : asio::any_io_executor(),
                               std::move(call), std::move(inputs)...);
    }

    // True as soon as the clipboard's change count differs from `mark`.
    asio::awaitable<bool> waitForPasteboardChange(int64_t mark);
    asio::awaitable<void> waitUntilFrontmost(std::optional<std::string> bundleID);
    asio::awaitable<void> waitUntilTerminated(std::optional<std::string> bundleID);
    asio::awaitable<void> waitUntilLaunched(std::optional<std::string> bundleID);

    // A pause that counts as done when the task is cancelled, before or during it.
    asio::awaitable<void> pause(Duration duration);

    // The file-system path of a file URL; any other text is taken as a path already.
    static std::string pathOf(std::string_view appURL);
    // What the log calls the app of an entry: its desktop-file ID.
    static std::string appName(std::string_view path);

    const DeckDesktop& desktop() const { return desktop_; }
    SleepClock& clock() const { return clock_; }
    void log(const std::string& line) const { log_(line); }
    // Says why `what` (an app's name, a link) could not be opened, when it could not.
    void logFailure(std::string_view what, const AppOpener::Failure& failure) const;

private:
    asio::awaitable<void> carryOut(const DeckOperation& operation);
    // What the tool answered, asked off the hub's executor.
    template <class R> asio::awaitable<R> useTool(R (SystemTools::*use)()) {
        const R answer = co_await desktopCall(use, desktop_.tools);
        co_return answer;
    }

    DeckDesktop desktop_;
    SleepClock& clock_;
    Log log_;
};

} // namespace velto
