#pragma once

// What a pressed deck or trackpad-dock key carries out on the desktop: one operation runner and one
// exit-action executor over the desktop's ports, both used on the hub's main executor only. A press that
// would launch the very apps a run still under way is launching (pressed on a deck key or a trackpad-dock
// key alike) joins that run: it returns at once and launches nothing more, so a thumb hammering a launch key
// starts the app once, not once per press.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/DeckOperationRunner.h"
#include "VeltoMacKit/actions/ExitActionExecutor.h"
#include "VeltoMacKit/deck/DeckExitAction.h"
#include "VeltoMacKit/deck/DeckOperation.h"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>

namespace velto {

class DeckPressActions {
public:
    DeckPressActions(DeckDesktop desktop, SleepClock& clock, DeckOperationRunner::Log log,
                     ExitActionExecutor::PinLookup pins);
    DeckPressActions(const DeckPressActions&) = delete;
    DeckPressActions& operator=(const DeckPressActions&) = delete;

    asio::awaitable<void> perform(DeckOperation operation);
    asio::awaitable<void> perform(DeckExitAction action, std::optional<std::string> bundleID,
                                  std::string appURL);
    asio::awaitable<void> openApplication(std::string appURL);

private:
    // Holds a launch's name among those under way for as long as its run lasts, however the run ends.
    class Launching {
    public:
        Launching(std::set<std::string>& names, std::string name);
        ~Launching();
        Launching(const Launching&) = delete;
        Launching& operator=(const Launching&) = delete;
        // False when the launch was under way already: the press joins that run.
        bool isOwn() const { return own_; }

    private:
        std::set<std::string>& names_;
        std::string name_;
        bool own_;
    };

    // Declared first: the executor borrows it.
    DeckOperationRunner runner_;
    ExitActionExecutor executor_;
    // The launches under way, by the apps' paths.
    std::set<std::string> launching_;
};

} // namespace velto
