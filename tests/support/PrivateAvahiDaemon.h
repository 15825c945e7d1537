#pragma once

// A private D-Bus system bus and an Avahi daemon on it, for tests. The daemon runs in a network namespace of
// its own whose only interface is loopback (multicast switched on there), so nothing it sends leaves that
// namespace; clients in the test process reach it over the bus socket.

#include "tests/support/PrivateDBus.h"

#include <string>
#include <sys/types.h>

namespace velto::test {

class PrivateAvahiDaemon {
public:
    // Starts the bus only; waits (bounded) until it accepts clients.
    PrivateAvahiDaemon();
    // Stops the daemon and the bus and removes their files.
    ~PrivateAvahiDaemon();
    PrivateAvahiDaemon(const PrivateAvahiDaemon&) = delete;
    PrivateAvahiDaemon& operator=(const PrivateAvahiDaemon&) = delete;

    bool busIsRunning() const { return bus_.isRunning(); }
    // "unix:path=..." for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& busAddress() const { return bus_.address(); }

    // Starts avahi-daemon and waits (bounded) until it has started up; false with failure() set otherwise.
    bool startAvahi();
    void stopAvahi();
    bool avahiIsRunning() const { return avahiPid_ > 0; }
    // The bus killed under the daemon (which ends with it) and every client, and started again at the same
    // address; startAvahi() brings the daemon back on it.
    void stopBus();
    bool startBus();

    // Why the bus or the daemon is not running, for a skip message.
    const std::string& failure() const { return failure_; }

private:
    PrivateDBus bus_{PrivateDBus::Type::system};
    std::string dir_;
    std::string failure_;
    pid_t avahiPid_ = -1;
};

} // namespace velto::test
