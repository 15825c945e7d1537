/*
 * Starts the X server first and the window manager on its display second, and stops them in
 * reverse order. If the server fails, no manager is made, so the queries check manager_ for null
 * before using it.
 */
#include "tests/support/OpenboxDesktop.h"

namespace velto::test {

OpenboxDesktop::OpenboxDesktop(const std::string& geometry)
    : server_(std::make_unique<XvfbServer>(geometry)) {
    if (!server_->isRunning()) {
        failure_ = server_->failure();
        return;
    }
    manager_ = std::make_unique<OpenboxWindowManager>(server_->displayName());
    failure_ = manager_->failure();
}

OpenboxDesktop::~OpenboxDesktop() {
    // The window manager goes before its display.
    manager_.reset();
    server_.reset();
}

bool OpenboxDesktop::isRunning() const {
    return server_->isRunning() && manager_ && manager_->isRunning();
}

bool OpenboxDesktop::waitUntilEmpty() const {
    return manager_ && manager_->waitUntilEmpty();
}

} // namespace velto::test
