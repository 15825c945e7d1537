#pragma once

// What the hub needs of its network listener: accepted links, the service record it advertises and the two
// bound ports.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "net/MacAvailability.h"
#include "net/TLSParameters.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// A reference type, held by the hub through this interface only.
class VeltoAdvertisingListener {
public:
    virtual ~VeltoAdvertisingListener() = default;

    // The stream of accepted links: the next one, or null once the stream has ended. Waiting can be
    // cancelled.
    virtual asio::awaitable<std::shared_ptr<Transport>> nextLink() = 0;

    // Read by advertise() when it builds the service record.
    virtual std::optional<std::string> experimentHost() const = 0;
    virtual void setExperimentHost(std::optional<std::string> host) = 0;
    virtual std::optional<std::string> wiredHost() const = 0;
    virtual void setWiredHost(std::optional<std::string> host) = 0;

    // Valid once start() has returned.
    virtual uint16_t controlPort() const = 0;
    virtual uint16_t streamPort() const = 0;

    virtual bool advertisementRegistered() const = 0;
    // Called on any thread each time the service's registration changes.
    virtual void setAdvertisementRegistrationChanged(std::function<void(bool)> callback) = 0;

    // Binds both channels.
    virtual asio::awaitable<void> start() = 0;
    virtual void stopAdvertising() = 0;
    // Puts the service record, or replaces it in place.
    virtual void advertise(std::string name, IdempotencyKey deviceID, MacAvailability availability,
                           LinkPreference linkPreference) = 0;
    virtual void stop() = 0;
    // Accepts these keys too, from the next handshake on, without a restart: a phone paired meanwhile is
    // never told it is unknown.
    virtual void acceptKeys(const std::vector<LinkKey>& keys) = 0;
};

} // namespace velto
