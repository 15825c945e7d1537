#pragma once

// The web-socket address of the streaming studio, built only from a host and port that cannot change what
// the address means: the host is a name or an IP address and nothing else, the port a TCP port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct StudioURL {
    // A host name or an IPv4 or IPv6 address, without brackets.
    std::string host;
    uint16_t port = 0;

    // None for an empty host, a host holding anything but the letters, digits, '.', '-' and '_' of a name
    // (a path, user info, white space, a scheme, a port), an address in brackets that is not IPv6, and a port
    // outside 1...65535.
    static std::optional<StudioURL> make(std::string_view host, int64_t port);

    // "ws://host:port", an IPv6 address in brackets.
    std::string text() const;
    // "host:port" as the upgrade request's Host field carries it.
    std::string authority() const;

    bool operator==(const StudioURL&) const = default;
};

} // namespace velto
