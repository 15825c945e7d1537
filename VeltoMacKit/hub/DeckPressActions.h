#pragma once

// What a pressed deck or trackpad-dock key carries out on the desktop: one operation runner and one
// exit-action executor over the desktop's ports, both used on the hub's main executor only.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/DeckOperationRunner.h"
#include "VeltoMacKit/actions/ExitActionExecutor.h"
#include "VeltoMacKit/deck/DeckExitAction.h"
#include "VeltoMacKit/deck/DeckOperation.h"

#include <boost/asio/awaitable.hpp>
#include <optional>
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
    // Declared first: the executor borrows it.
    DeckOperationRunner runner_;
    ExitActionExecutor executor_;
};

} // namespace velto
