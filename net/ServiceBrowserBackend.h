#pragma once

// The port through which a browser finds services on the local network.

#include "net/NetworkEndpoint.h"
#include "net/TxtRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// One found service instance.
struct BrowseResult {
    NetworkEndpoint endpoint;
    std::optional<TxtRecord> txt;        // none: the result came without a TXT record
    std::vector<std::string> interfaces; // names of the interfaces it was seen on
    bool operator==(const BrowseResult&) const = default;
};

struct BrowseState {
    enum class Kind : uint8_t { setup, ready, waiting, failed, cancelled };

    // DNS-SD error codes carried by waiting and failed.
    static constexpr int kNoError = 0;
    static constexpr int kUnknown = -65537;
    static constexpr int kServiceNotRunning = -65563;
    // The system refuses to let this process browse.
    static constexpr int kPolicyDenied = -65570;

    Kind kind = Kind::setup;
    int error = kNoError;
    bool operator==(const BrowseState&) const = default;
};

class ServiceBrowserBackend {
public:
    // Called one at a time, in order, on the backend's executor, never from inside browse() or cancel().
    struct Handlers {
        // The complete current set of results, after every change.
        std::function<void(std::vector<BrowseResult>)> resultsChanged;
        std::function<void(BrowseState)> stateChanged;
    };

    // A running browse. Cancelling (or destroying) it stops it; a handler call already under way may still
    // finish.
    class Browse {
    public:
        virtual ~Browse() = default;
        virtual void cancel() = 0;
    };

    virtual ~ServiceBrowserBackend() = default;

    // Browses for a service type (such as "_velto._tcp") in the default domain, on every interface,
    // peer-to-peer ones included. A missing service daemon is not an error: the browse waits for it. Throws
    // DiscoveryError when the browse cannot be set up at all.
    virtual std::unique_ptr<Browse> browse(std::string type, Handlers handlers) = 0;
};

} // namespace velto
