#include "platform/linux/dbus/BusAddress.h"

#include <cstdlib>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velto::busaddress {

namespace {

bool acceptsConnections(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::string defaultAddress(Bus bus) {
    const char* variable =
        std::getenv(bus == Bus::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS");
    if (variable && *variable) return variable;
    if (bus == Bus::system) return "unix:path=/run/dbus/system_bus_socket";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::string("unix:path=") + runtime + "/bus" : std::string();
}

bool isReachable(const std::string& address) {
    std::istringstream entries(address);
    std::string entry;
    constexpr std::string_view kPath = "unix:path=";
    while (std::getline(entries, entry, ';')) {
        if (!entry.starts_with(kPath)) return !entry.empty();
        const std::string path = entry.substr(kPath.size(), entry.find(',') - kPath.size());
        if (acceptsConnections(path)) return true;
    }
    return false;
}

bool answers(const std::string& address) {
    if (!isReachable(address)) return false;
    try {
        // The greeting's answer is the connection's unique name.
        return !sdbus::createSessionBusConnectionWithAddress(address)->getUniqueName().empty();
    } catch (const sdbus::Error&) {
        return false;
    }
}

} // namespace velto::busaddress
