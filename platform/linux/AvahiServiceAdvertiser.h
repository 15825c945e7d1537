#pragma once

// Advertises a service through the Avahi daemon.

#include "net/ServiceAdvertiser.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace velto {

// Registration changes are told on a strand of `executor` (the network io_context). The service daemon may be
// missing: the service is registered when it appears, and again after it restarts. A name already taken on
// the network is replaced by the next free alternative ("Name #2"), as other DNS-SD responders do.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    explicit AvahiServiceAdvertiser(boost::asio::any_io_executor executor);
    // Withdraws the service.
    ~AvahiServiceAdvertiser() override;

    void setRegistrationChanged(std::function<void(bool)> callback) override;
    void advertise(AdvertisedService service) override;
    void stopAdvertising() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velto
