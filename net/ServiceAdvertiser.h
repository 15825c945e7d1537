#pragma once

// The port through which a listener puts its service on the local network.

#include "net/TxtRecord.h"

#include <cstdint>
#include <functional>
#include <string>

namespace velto {

struct AdvertisedService {
    std::string name;
    std::string type;
    uint16_t port = 0;
    TxtRecord txt;
    // A listener bound to IPv4 only is announced over IPv4 only, so no browser is led to an IPv6 address
    // that nothing listens on.
    bool ipv4Only = false;
    bool operator==(const AdvertisedService&) const = default;
};

// One advertiser holds at most one service. Nothing here throws or blocks on the network: a service daemon
// that is missing or goes away is waited for, and the service is put back when it returns.
class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;

    // Told true when the service has been registered and false when it is withdrawn or lost, once per change,
    // on the advertiser's executor, never from inside a call of this interface. Replaces an earlier callback.
    virtual void setRegistrationChanged(std::function<void(bool)> callback) = 0;

    // Puts the service on the network, replacing the one advertised before: a record with the same name, type
    // and port is updated in place, anything else is withdrawn and registered anew.
    virtual void advertise(AdvertisedService service) = 0;

    // Withdraws the service, if any.
    virtual void stopAdvertising() = 0;
};

} // namespace velto
