#pragma once

// A private D-Bus bus (of the system type, open to every local user) started by a test, and the helpers
// tests use to run daemons next to it: a child dies with the test process, however that dies.

#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::test {

// The executable's full path from PATH (and the sbin folders), or empty.
std::string findExecutable(const std::string& name);
// Starts argv with stdin from /dev/null, stdout and stderr appended to `log`, `extraFd` (if not -1) as fd 3
// and `extraEnv` ("NAME=value") before the test's own environment. -1 when it cannot start.
pid_t spawnChild(const std::vector<std::string>& args, const std::string& log, int extraFd = -1,
                 const std::vector<std::string>& extraEnv = {});
// Terminates the child (SIGKILL after 5 seconds) and reaps it; sets pid to -1.
void stopChild(pid_t& pid);
bool childHasExited(pid_t pid);
std::string readTextFile(const std::string& path);

class PrivateBus {
public:
    // Starts the bus in a temporary folder; waits (bounded) until it accepts clients.
    PrivateBus();
    // Stops the bus and removes its folder.
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return pid_ > 0; }
    // "unix:path=...", for DBUS_SYSTEM_BUS_ADDRESS or a direct connection.
    const std::string& address() const { return address_; }
    // The bus's temporary folder, for the files of daemons that run beside it.
    const std::string& folder() const { return dir_; }
    // Why the bus is not running, for a skip message.
    const std::string& failure() const { return failure_; }

private:
    std::string dir_;
    std::string address_;
    std::string failure_;
    pid_t pid_ = -1;
};

} // namespace velto::test
