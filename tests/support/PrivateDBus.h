#pragma once

// A private D-Bus bus for tests, open to every client, on a socket in a temporary folder. It starts on demand
// only the services the test put in its own service folder: none of the machine's (a desktop's portals,
// prompters and wallets stay out of a test's way, installed or not).

#include <string>
#include <sys/types.h>

namespace velto::test {

class PrivateDBus {
public:
    enum class Type { session, system };

    // Starts the bus and waits (bounded) until it accepts clients.
    explicit PrivateDBus(Type type = Type::session);
    ~PrivateDBus();
    PrivateDBus(const PrivateDBus&) = delete;
    PrivateDBus& operator=(const PrivateDBus&) = delete;

    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Stops the bus, which breaks every client's connection, and starts a new one at the same address.
    void restart();
    // Stops the bus (every client's connection breaks); its address stays, for start() to take up again.
    void stop();
    // Starts the bus again at the same address after stop(), and waits (bounded) until it accepts clients.
    void start();
    // "unix:path=…"
    const std::string& address() const { return address_; }
    // The bus's own folder, for files that tests put beside it.
    const std::string& directory() const { return dir_; }
    // Where the bus looks for the services it starts on demand (`<name>.service` files).
    std::string serviceDirectory() const { return dir_ + "/services"; }
    const std::string& failure() const { return failure_; }

    // The configuration every bus of a test runs with (this one, and those a test starts through
    // dbus-run-session): listening at `listenAddress`, open to every client, and starting on demand only
    // what `serviceDirectory` holds, never the machine's standard service folders.
    static std::string configuration(Type type, const std::string& listenAddress,
                                     const std::string& serviceDirectory);
    // A service file in `serviceDirectory` that starts `command` for `name` on demand.
    static void addService(const std::string& serviceDirectory, const std::string& name,
                           const std::string& command);

private:
    std::string dir_;
    std::string address_;
    std::string failure_;
    pid_t pid_ = -1;
};

} // namespace velto::test
