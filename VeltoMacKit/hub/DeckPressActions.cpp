#include "VeltoMacKit/hub/DeckPressActions.h"

namespace velto {

DeckPressActions::Launching::Launching(std::set<std::string>& names, std::string name)
    : names_(names)
    , name_(std::move(name))
    , own_(names_.insert(name_).second) {}

DeckPressActions::Launching::~Launching() {
    if (own_) names_.erase(name_);
}

DeckPressActions::DeckPressActions(DeckDesktop desktop, SleepClock& clock, DeckOperationRunner::Log log,
                                   ExitActionExecutor::PinLookup pins)
    : runner_(std::move(desktop), clock, std::move(log))
    , executor_(runner_, std::move(pins)) {}

asio::awaitable<void> DeckPressActions::perform(DeckOperation operation) {
    // Only a launch is joined: a toggle or a media key pressed twice must act twice.
    if (operation.kind != DeckOperation::Kind::launchApps) {
        co_await runner_.perform(std::move(operation));
        co_return;
    }
    std::string name;
    for (const auto& path : operation.appPaths)
        name += path.str() + '\n';
    const Launching launching(launching_, std::move(name));
    if (launching.isOwn()) co_await runner_.perform(std::move(operation));
}

asio::awaitable<void> DeckPressActions::perform(DeckExitAction action, std::optional<std::string> bundleID,
                                                std::string appURL) {
    co_await executor_.perform(std::move(action), std::move(bundleID), std::move(appURL));
}

asio::awaitable<void> DeckPressActions::openApplication(std::string appURL) {
    const Launching launching(launching_, DeckOperationRunner::pathOf(appURL) + '\n');
    if (launching.isOwn()) co_await runner_.openApplication(std::move(appURL));
}

} // namespace velto
