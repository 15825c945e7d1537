#pragma once

#include "net/LinkPath.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// Fills the platform's description of a connection's path from the socket, getifaddrs and /sys/class/net.
// Linux keeps no metered or low-data flag on a socket's path: both flags stay false.
struct LinuxPathReader {
    // The path of a connected socket: its peer and local address, the interfaces that are up, and the address
    // list. None when the socket has no peer.
    static std::optional<PlatformPath> pathOf(int socketFd);

    // Every interface that is up, in the list's order, each named once, with its type.
    static std::vector<PlatformPath::Interface>
    availableInterfaces(const std::filesystem::path& sysClassNet = "/sys/class/net");
    // The machine's interface addresses as numeric host text; none when the list cannot be read.
    static std::optional<std::vector<PlatformPath::InterfaceAddress>> interfaceAddresses();
    // The kind of one interface, from its sysfs entry.
    static PlatformPath::InterfaceType
    interfaceType(const std::string& name, const std::filesystem::path& sysClassNet = "/sys/class/net");
};

} // namespace velto
