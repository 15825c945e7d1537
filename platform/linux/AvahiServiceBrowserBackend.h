#pragma once

// Browses for services through the Avahi daemon.

#include "net/ServiceBrowserBackend.h"

#include <boost/asio/any_io_executor.hpp>

namespace velto {

// Each browse runs its own Avahi client and resolves every instance it finds (kept open, so changes of the
// TXT record are seen); an instance is reported once it has resolved, as one result over all the interfaces
// and protocols it was seen on. Handlers run on a strand of `executor` (the network io_context).
//
// States: ready once the daemon has accepted the browse; waiting with kServiceNotRunning while there is no
// daemon; waiting with kPolicyDenied when the daemon or the bus refuses this process; failed when the daemon
// gives up the browse. Losing the daemon empties the list until it is back.
class AvahiServiceBrowserBackend final : public ServiceBrowserBackend {
public:
    explicit AvahiServiceBrowserBackend(boost::asio::any_io_executor executor);

    std::unique_ptr<Browse> browse(std::string type, Handlers handlers) override;

private:
    boost::asio::any_io_executor executor_;
};

} // namespace velto
