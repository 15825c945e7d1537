#pragma once

// Which way a link actually took: medium, local interface, remote address and the path's flags,
// built from what the system tells of a connection's path, with a one-line text.

#include "VeltoCore/wire/LinkAttempt.h"
#include "VeltoCore/wire/LinkMedium.h"
#include "net/NetworkPath.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velto {

struct LinkPath {
    LinkMedium medium = LinkMedium::unknown;
    std::optional<std::string> interfaceName{};
    std::optional<std::string> remoteAddress{};     // host without its zone, ":" and the port
    std::optional<std::string> remoteHostForDial{}; // host as printed, zone included
    bool isExpensive = false;
    bool isConstrained = false;

    // An absent path is medium unknown with no texts. Pure: reads nothing but the description. Never fails.
    static LinkPath describe(const std::optional<NetworkPath>& path);
    // "Wi-Fi (eth0) · 192.168.1.20:700 · metered"
    std::string summary() const;
    // The kind of dial this path's medium corresponds to, if any.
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
