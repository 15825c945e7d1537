#pragma once

// Carries out the exit action of a pressed app key: samples the desktop (the app in front, the key's pin, the
// clipboard), has the action turned into a plan and runs its steps one after another on the hub's executor.
// Nothing is reported to the phone; a failure leaves only a "deck: " log line. Keeps nothing between presses.

#include "VeltoMacKit/actions/DeckOperationRunner.h"
#include "VeltoMacKit/deck/DeckActionPlan.h"
#include "VeltoMacKit/deck/DeckExitAction.h"

#include <functional>
#include <optional>
#include <string>

namespace velto {

class ExitActionExecutor {
public:
    // The pin the user set for an app, the empty text when none.
    using PinLookup = std::function<std::string(const std::string& bundleID)>;

    static constexpr Duration kChordPause = std::chrono::milliseconds(60);
    // The C key and the command flag: copy.
    static constexpr uint16_t kCopyKeyCode = 8;

    // The runner supplies the launcher, the waits, the clock and the log; it must outlive the executor.
    ExitActionExecutor(DeckOperationRunner& runner, PinLookup pins);

    // Returns when the last step has run or the plan stopped early; never throws.
    asio::awaitable<void> perform(DeckExitAction action, std::optional<std::string> bundleID,
                                  std::string appURL);

private:
    struct Run;
    // False when the step ends the run.
    asio::awaitable<bool> runStep(const DeckActionStep& step, Run& run);
    // False, said once a press, where this desktop does not let other apps' windows be managed.
    bool windowsAllowed(Run& run);
    // A menu item of an app without a menu bar here, by its shortcut or its app's command line.
    asio::awaitable<void> pressByItsWay(const DeckMenuAction& menu, Run& run);

    DeckOperationRunner& runner_;
    PinLookup pins_;
};

} // namespace velto
