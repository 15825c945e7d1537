#pragma once

// A private D-Bus bus for tests, open to every client, on a socket in a temporary folder.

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
    // "unix:path=…"
    const std::string& address() const { return address_; }
    // The bus's own folder, for files that tests put beside it.
    const std::string& directory() const { return dir_; }
    // Where the bus looks for the services it starts on demand (`<name>.service` files).
    std::string serviceDirectory() const { return dir_ + "/services"; }
    const std::string& failure() const { return failure_; }

private:
    void start();

    std::string dir_;
    std::string address_;
    std::string failure_;
    pid_t pid_ = -1;
};

} // namespace velto::test
