#pragma once

// One Mac found on the local network, read from its browse result and TXT record.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "net/MacAvailability.h"
#include "net/NetworkEndpoint.h"
#include "net/ServiceBrowserBackend.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velto {

struct DiscoveredMac {
    std::string name;
    MacAvailability availability = MacAvailability::unknown;
    bool reachableOverInfrastructure = true;
    std::optional<IdempotencyKey> deviceID;
    LinkPreference linkPreference = LinkPreference::automatic;
    std::optional<uint8_t> wireVersion;
    std::optional<std::string> experimentHost;
    std::optional<HostPortEndpoint> wiredEndpoint; // always an IPv4 host
    NetworkEndpoint endpoint;

    const std::string& id() const { return name; }
    // A Mac that says it is not accepting is not offered; unknown and pairing count as accepting.
    bool canConnect() const { return availability != MacAvailability::notAccepting; }

    // None when the result is not a service instance. A missing or malformed TXT value takes its default and
    // never drops the result.
    static std::optional<DiscoveredMac> from(const BrowseResult& result);

    // The same Mac in the same advertised state: name, device identifier, availability, link preference and
    // wire version. Where and how it was seen does not count.
    friend bool operator==(const DiscoveredMac& a, const DiscoveredMac& b) {
        return a.name == b.name && a.deviceID == b.deviceID && a.availability == b.availability &&
               a.linkPreference == b.linkPreference && a.wireVersion == b.wireVersion;
    }
};

} // namespace velto

template <> struct std::hash<velto::DiscoveredMac> {
    std::size_t operator()(const velto::DiscoveredMac& mac) const noexcept;
};
