#pragma once

// Finds Macs that advertise the service on the local network (the dialing side's half of discovery).

#include "VeltoCore/base/IdempotencyKey.h"
#include "net/AsyncStream.h"
#include "net/DiscoveredMac.h"
#include "net/ServiceBrowserBackend.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class ServiceBrowser {
public:
    // Nothing is browsed until start().
    explicit ServiceBrowser(std::shared_ptr<ServiceBrowserBackend> backend);
    // Cancels the running browse, then ends both streams.
    ~ServiceBrowser();
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    // Begins browsing into the same streams. A browse already running (or one that failed) is cancelled
    // first, so two never deliver side by side; a browse that cannot be set up leaves the browser idle.
    // Never throws. Call start() and stop() from one thread.
    void start();
    // Cancels the running browse, if any; nothing it finds reaches the streams afterwards. The streams stay
    // open.
    void stop();
    bool isBrowsing() const { return browser_ != nullptr; }

    // Every value is the complete current list of Macs found, in no particular order.
    const AsyncStream<std::vector<DiscoveredMac>>& results() const { return results_; }
    // True when the system refuses to let this process browse, false when browsing is ready.
    const AsyncStream<bool>& blocked() const { return blocked_; }

    // The text form of a device identifier: 32 lowercase hexadecimal digits, the high half first.
    static std::string encodeDeviceID(IdempotencyKey key);
    // The strict reader of that form (either case); none for anything else.
    static std::optional<IdempotencyKey> decodeDeviceID(std::string_view text);

private:
    struct Running;

    std::shared_ptr<ServiceBrowserBackend> backend_;
    std::shared_ptr<Running> browser_;
    AsyncStream<std::vector<DiscoveredMac>> results_;
    AsyncStream<bool> blocked_;
};

} // namespace velto
