#pragma once

// Which way a link actually took: medium, local interface, remote address and the path's flags,
// built from what the system tells of a connection's path, with a one-line text.

#include "VeltoCore/LinkMedium.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// The system's description of a connection's current path.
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

    std::optional<Endpoint> remote;
    std::optional<Endpoint> local;
    std::vector<Interface> availableInterfaces;
    bool isExpensive = false;
    bool isConstrained = false;

    // The path of a connection between these endpoints right now, with the machine's interfaces that
    // are up (loopback, Wi-Fi, wired Ethernet, cellular modems, others).
    static NetworkPath current(std::optional<Endpoint> remote, std::optional<Endpoint> local);
    // The name of the interface that holds this numeric address, if any.
    static std::optional<std::string> interfaceHolding(const std::string& address);

    bool operator==(const NetworkPath&) const = default;
};

struct LinkPath {
    LinkMedium medium = LinkMedium::unknown;
    std::optional<std::string> interfaceName;
    std::optional<std::string> remoteAddress;     // host without its zone, ":" and the port
    std::optional<std::string> remoteHostForDial; // host as printed, zone included
    bool isExpensive = false;
    bool isConstrained = false;

    // An absent path is medium unknown with no texts. Never fails.
    static LinkPath describe(const std::optional<NetworkPath>& path);
    // "Wi-Fi (eth0) · 192.168.1.20:700 · metered"
    std::string summary() const;

    bool operator==(const LinkPath&) const = default;
};

} // namespace velto
