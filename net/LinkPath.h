#pragma once

#include "VeltoCore/LinkAttempt.h"
#include "VeltoCore/LinkMedium.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// A connection's current path as the platform reports it, filled by the platform adapter.
struct PlatformPath {
    struct HostPort {
        std::string host; // as the platform prints it, zone included
        uint16_t port = 0;
    };
    enum class InterfaceType : uint8_t { other, wifi, cellular, wiredEthernet, loopback };
    struct Interface {
        std::string name;
        InterfaceType type = InterfaceType::other;
    };
    // One entry of the machine's interface address list, the address as numeric host text.
    struct InterfaceAddress {
        std::string interfaceName;
        std::string host;
    };

    std::optional<HostPort> remoteEndpoint;
    std::optional<HostPort> localEndpoint;
    // The interfaces the path may use, in the platform's order.
    std::vector<Interface> availableInterfaces;
    // The machine's interface addresses, in list order; none when the list could not be read.
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses;
    bool isExpensive = false;
    bool isConstrained = false;
};

// Which way a live link actually took.
struct LinkPath {
    LinkMedium medium = LinkMedium::unknown;
    std::optional<std::string> interfaceName{};
    // The remote host without its zone, ":" and the port.
    std::optional<std::string> remoteAddress{};
    // The remote host exactly as printed, zone included, for dialling back.
    std::optional<std::string> remoteHostForDial{};
    bool isExpensive = false;
    bool isConstrained = false;

    static LinkPath describe(const std::optional<PlatformPath>& path);
    // The interface holding `address` (numeric host text without zone), by the list's first match.
    static std::optional<std::string>
    interfaceHolding(const std::string& address, const std::vector<PlatformPath::InterfaceAddress>& list);

    // "Wi-Fi (en0) · 192.168.1.20:700 · metered"
    std::string summary() const;
    std::optional<LinkAttempt> attempt() const;

    bool operator==(const LinkPath&) const = default;
};

// Whether a dial of this kind may end on that path.
bool accepts(LinkAttempt attempt, const LinkPath& path);
// A session over this medium would rather the service discovery paused.
bool sessionPrefersDiscoveryPaused(LinkMedium medium);

// A transport that can tell which way it runs.
class PathReporting {
public:
    virtual ~PathReporting() = default;
    virtual LinkPath path() const = 0;
};

} // namespace velto

template <> struct std::hash<velto::LinkPath> {
    std::size_t operator()(const velto::LinkPath& path) const noexcept;
};
