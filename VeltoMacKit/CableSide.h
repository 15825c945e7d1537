#pragma once

// The Mac's side of a cable: interfaces whose IPv4 addresses are all self-assigned (169.254.x.x), as a
// phone plugged in by cable gets them.

#include "VeltoMacKit/NetworkInterfaces.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto {

struct CableSide {
    // Every qualifying interface.
    std::set<std::string> interfaceNames;
    // The first address of the first qualifying interface, in list order.
    std::optional<std::string> address;

    static CableSide probe(NetworkInterfaces& interfaces);
    // The rule itself: an entry counts when it is up, running, not loopback and IPv4 with a printable
    // address; an interface qualifies when every such address of it starts with "169.254.".
    static CableSide evaluate(const std::vector<InterfaceAddress>& entries);

    bool operator==(const CableSide&) const = default;
};

} // namespace velto
