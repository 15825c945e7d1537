#pragma once

// A private X server with a real EWMH window manager (openbox) for tests that move other windows.

#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/XvfbServer.h"

#include <memory>
#include <string>

namespace velto::test {

class OpenboxDesktop {
public:
    // Starts Xvfb and openbox and waits (bounded) until the window manager has announced itself.
    explicit OpenboxDesktop(const std::string& geometry = "1280x800x24");
    ~OpenboxDesktop();
    OpenboxDesktop(const OpenboxDesktop&) = delete;
    OpenboxDesktop& operator=(const OpenboxDesktop&) = delete;

    bool isRunning() const;
    const std::string& displayName() const { return server_->displayName(); }
    // The X server's process, for a test that freezes it.
    pid_t serverPid() const { return server_->pid(); }
    const std::string& failure() const { return failure_; }
    // Waits (bounded) until the window manager manages no window: tests that share the desktop start on an
    // empty one, not among the windows of the test before, which it may still be letting go.
    bool waitUntilEmpty() const;

private:
    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<OpenboxWindowManager> manager_;
    std::string failure_;
};

} // namespace velto::test
