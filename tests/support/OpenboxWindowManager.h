#pragma once

// openbox, a real EWMH window manager, started on a display the test already has: it frames, places and
// focuses windows as a desktop does, and stops when the object goes.

#include <chrono>
#include <string>
#include <sys/types.h>

namespace velto::test {

// How long a test waits for the window manager to take a new window on or place it: a loaded machine may take
// seconds.
constexpr std::chrono::seconds kWindowManagerDeadline{20};

// Whether a window mapped now on `displayName` is taken on by a window manager. openbox (and others) announce
// themselves before they take new windows on, and a window mapped in between may never be managed; a probe
// window in the client list says the tests' windows will be.
bool takesNewWindows(const std::string& displayName);

class OpenboxWindowManager {
public:
    // Starts openbox on `displayName` and waits (bounded) until it takes new windows on.
    explicit OpenboxWindowManager(const std::string& displayName);
    ~OpenboxWindowManager();
    OpenboxWindowManager(const OpenboxWindowManager&) = delete;
    OpenboxWindowManager& operator=(const OpenboxWindowManager&) = delete;

    bool isRunning() const { return pid_ > 0; }
    const std::string& failure() const { return failure_; }
    // Waits (bounded) until the window manager manages no window.
    bool waitUntilEmpty() const;

private:
    std::string displayName_;
    std::string dir_;
    std::string failure_;
    pid_t pid_ = -1;
};

} // namespace velto::test
