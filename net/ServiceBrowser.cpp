#include "net/ServiceBrowser.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "net/DiscoveryError.h"
#include "net/VeltoService.h"

#include <mutex>

namespace velto {

// One browse and the gate its handlers pass: once closed, nothing more from this browse reaches the streams.
struct ServiceBrowser::Running {
    std::mutex mutex;
    bool open = true;
    AsyncStream<std::vector<DiscoveredMac>> results;
    AsyncStream<bool> blocked;
    std::unique_ptr<ServiceBrowserBackend::Browse> browse;

    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

ServiceBrowser::ServiceBrowser(std::shared_ptr<ServiceBrowserBackend> backend)
    : backend_(std::move(backend)) {}

ServiceBrowser::~ServiceBrowser() {
    stop();
    results_.finish();
    blocked_.finish();
}

void ServiceBrowser::start() {
    stop();
    auto running = std::make_shared<Running>();
    running->results = results_;
    running->blocked = blocked_;
    const std::weak_ptr<Running> weak = running;

    ServiceBrowserBackend::Handlers handlers;
    handlers.resultsChanged = [weak](std::vector<BrowseResult> found) {
        const auto r = weak.lock();
        if (!r) return;
        std::vector<DiscoveredMac> macs;
        macs.reserve(found.size());
        for (const BrowseResult& result : found)
            if (auto mac = DiscoveredMac::from(result)) macs.push_back(std::move(*mac));
        std::lock_guard lock(r->mutex);
        if (r->open) r->results.yield(std::move(macs));
    };
    handlers.stateChanged = [weak](BrowseState state) {
        const auto r = weak.lock();
        if (!r) return;
        std::optional<bool> blocked;
        if (state.kind == BrowseState::Kind::waiting && state.error == BrowseState::kPolicyDenied)
            blocked = true;
        else if (state.kind == BrowseState::Kind::ready)
            blocked = false;
        if (!blocked) return;
        std::lock_guard lock(r->mutex);
        if (r->open) r->blocked.yield(*blocked);
    };

    try {
        running->browse = backend_->browse(std::string(VeltoService::type), std::move(handlers));
    } catch (const DiscoveryError&) {
        running->close();
        return;
    }
    browser_ = std::move(running);
}

void ServiceBrowser::stop() {
    if (!browser_) return;
    browser_->close();
    if (browser_->browse) browser_->browse->cancel();
    browser_.reset();
}

// The one text form lives in the core, where the keychain's account names are read too.
std::string ServiceBrowser::encodeDeviceID(IdempotencyKey key) {
    return DeviceIDText::encode(key);
}

std::optional<IdempotencyKey> ServiceBrowser::decodeDeviceID(std::string_view text) {
    return DeviceIDText::decode(text);
}

} // namespace velto
