#pragma once

// The application in a test's own process: the GUI thread as its main executor, one network thread, and the
// application's own end (endApplication) on every way out of the test. An assertion that returns early
// ends it in that order too, rather than letting the test's locals go in theirs, which would destroy the
// network context before the hub's sockets and close the main executor over frames that still hold the hub.

#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMac/app/VeltoMacApp.h"

#include <memory>
#include <utility>

namespace velto::test {

class ApplicationInOrder {
public:
    explicit ApplicationInOrder(VeltoMacApp::Options options)
        : app(std::make_unique<VeltoMacApp>(main.get_executor(), network.executor(), std::move(options))) {}
    ~ApplicationInOrder() { quit(); }
    ApplicationInOrder(const ApplicationInOrder&) = delete;
    ApplicationInOrder& operator=(const ApplicationInOrder&) = delete;

    // Quits as the program does when asked to: the application terminates, then ends in its order. Only the
    // first call does anything.
    void quit() {
        if (std::exchange(ended_, true)) return;
        if (app) app->terminate();
        endApplication(main, std::move(app), network);
    }

    QtMainContext main;
    NetworkThreads network{1};
    std::unique_ptr<VeltoMacApp> app;

private:
    bool ended_ = false;
};

} // namespace velto::test
