#pragma once

// A private session bus with the AT-SPI bus launcher on it, for tests that read other applications'
// accessibility trees without touching the user's session.

#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::test {

class PrivateAccessibilityBus {
public:
    // Starts the session bus and the launcher for the X display `displayName` (its registry daemon needs
    // one), and waits (bounded) for the accessibility bus's address. The bus's socket stays in a private
    // runtime folder. With `sessionAddress` the launcher goes on that session bus instead of a new one.
    explicit PrivateAccessibilityBus(const std::string& displayName, const std::string& sessionAddress = {});
    ~PrivateAccessibilityBus();
    PrivateAccessibilityBus(const PrivateAccessibilityBus&) = delete;
    PrivateAccessibilityBus& operator=(const PrivateAccessibilityBus&) = delete;

    bool isRunning() const { return !accessibilityAddress_.empty(); }
    const std::string& sessionAddress() const { return sessionAddress_; }
    const std::string& accessibilityAddress() const { return accessibilityAddress_; }
    // What an application needs to find the session bus and, through it, the accessibility bus.
    // AT_SPI_BUS_ADDRESS is cleared: Qt 6.4 connects to a bus named that way but never registers on it.
    std::vector<std::string> environment() const;
    const std::string& failure() const { return failure_; }

private:
    ScopedTemporaryDirectory folder_;
    std::optional<PrivateDBus> ownSession_;
    std::string sessionAddress_;
    std::string accessibilityAddress_;
    std::string failure_;
    pid_t launcher_ = -1;
};

} // namespace velto::test
