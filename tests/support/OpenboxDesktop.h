#pragma once

// A private X server with a real EWMH window manager (openbox) for tests that move other windows.

#include "tests/support/XvfbServer.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

namespace velto::test {

// How long a test waits for the window manager to take a new window on or place it: a loaded machine may take
// seconds.
constexpr std::chrono::seconds kWindowManagerDeadline{20};

class OpenboxDesktop {
public:
    // Starts Xvfb and openbox and waits (bounded) until the window manager has announced itself.
    explicit OpenboxDesktop(const std::string& geometry = "1280x800x24");
    ~OpenboxDesktop();
    OpenboxDesktop(const OpenboxDesktop&) = delete;
    OpenboxDesktop& operator=(const OpenboxDesktop&) = delete;

    bool isRunning() const { return server_->isRunning() && pid_ > 0; }
    const std::string& displayName() const { return server_->displayName(); }
    const std::string& failure() const { return failure_; }
    // Waits (bounded) until the window manager manages no window: tests that share the desktop start on an
    // empty one, not among the windows of the test before, which it may still be letting go.
    bool waitUntilEmpty() const;

private:
    std::unique_ptr<XvfbServer> server_;
    std::string dir_;
    std::string failure_;
    pid_t pid_ = -1;
};

} // namespace velto::test
