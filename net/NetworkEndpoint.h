#pragma once

// Where a link can be dialled: a host address and port, or a service found by browsing.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velto {

struct HostPortEndpoint {
    boost::asio::ip::address host;
    uint16_t port = 0;
    bool operator==(const HostPortEndpoint&) const = default;
};

// A DNS-SD service instance as a browse found it, with the addresses it resolved to (in the order they were
// found; an IPv6 link-local address carries its interface as the scope).
struct ServiceEndpoint {
    std::string name;
    std::string type;
    std::string domain;
    std::string interfaceName; // the first interface it was seen on; empty when unknown
    std::string hostName;
    std::vector<HostPortEndpoint> addresses;
    bool operator==(const ServiceEndpoint&) const = default;
};

using NetworkEndpoint = std::variant<ServiceEndpoint, HostPortEndpoint>;

} // namespace velto
