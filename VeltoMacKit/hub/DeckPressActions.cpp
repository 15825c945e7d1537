#include "VeltoMacKit/hub/DeckPressActions.h"

namespace velto {

DeckPressActions::DeckPressActions(DeckDesktop desktop, SleepClock& clock, DeckOperationRunner::Log log,
                                   ExitActionExecutor::PinLookup pins)
    : runner_(std::move(desktop), clock, std::move(log))
    , executor_(runner_, std::move(pins)) {}

asio::awaitable<void> DeckPressActions::perform(DeckOperation operation) {
    co_await runner_.perform(std::move(operation));
}

asio::awaitable<void> DeckPressActions::perform(DeckExitAction action, std::optional<std::string> bundleID,
                                                std::string appURL) {
    co_await executor_.perform(std::move(action), std::move(bundleID), std::move(appURL));
}

asio::awaitable<void> DeckPressActions::openApplication(std::string appURL) {
    co_await runner_.openApplication(std::move(appURL));
}

} // namespace velto
