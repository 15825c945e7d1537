#pragma once

// The system's description of a connection's current path, read from the socket, getifaddrs and
// /sys/class/net. Linux keeps no metered or low-data flag on a path: both flags stay false.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct NetworkPath {
    enum class InterfaceType : uint8_t { other, wifi, cellular, wiredEthernet, loopback };
    struct Interface {
        std::string name;
        InterfaceType type = InterfaceType::other;
        bool operator==(const Interface&) const = default;
    };
    struct Endpoint {
        std::string host; // as printed, an IPv6 zone included ("fe80::1%eth0")
        uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };
    // One entry of the machine's interface address list, the address as numeric host text.
    struct InterfaceAddress {
        std::string interfaceName;
        std::string host;
        bool operator==(const InterfaceAddress&) const = default;
    };

    std::optional<Endpoint> remote{};
    std::optional<Endpoint> local{};
    // The interfaces the path may use, in the system's order.
    std::vector<Interface> availableInterfaces{};
    // The machine's interface addresses in list order; none when the list could not be read.
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses{};
    bool isExpensive = false;
    bool isConstrained = false;

    // The path between these endpoints right now: the interfaces that are up and the address list.
    static NetworkPath current(std::optional<Endpoint> remote, std::optional<Endpoint> local);
    // The path of a connected socket; none when it has no peer. An IPv4 peer of a dual-stack socket is
    // written as the IPv4 address it is.
    static std::optional<NetworkPath> ofSocket(int socketFd);

    // Every interface that is up, in list order, each named once.
    static std::vector<Interface> upInterfaces(const std::filesystem::path& sysClassNet = "/sys/class/net");
    static std::optional<std::vector<InterfaceAddress>> machineAddresses();
    // The kind of one interface, from its sysfs entry.
    static InterfaceType interfaceType(const std::string& name,
                                       const std::filesystem::path& sysClassNet = "/sys/class/net");
    // The interface holding `address` (numeric host text without zone): the list's first entry whose address,
    // without its zone, equals it.
    static std::optional<std::string> interfaceHolding(const std::string& address,
                                                       const std::vector<InterfaceAddress>& list);

    bool operator==(const NetworkPath&) const = default;
};

} // namespace velto
