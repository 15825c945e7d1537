/*
 * Keeps published services in memory and matches them by type against the open browses. An
 * advertiser edits the shared list under the registry's mutex, then publishChanges() works out
 * each browse's set again and posts those that differ from the last one told. Handlers run from
 * posted work, never inside the call that caused them. Advertisers and backends hold the registry
 * by shared pointer, so it outlives them, while it holds browses weakly and drops the expired ones
 * at the next change.
 */
#include "tests/support/FakeServiceRegistry.h"

#include "net/DiscoveryError.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

namespace velto::test {

class FakeServiceRegistry::Browse : public ServiceBrowserBackend::Browse {
public:
    Browse(std::string type, ServiceBrowserBackend::Handlers handlers)
        : type_(std::move(type))
        , handlers_(std::move(handlers)) {}

    void cancel() override {
        std::lock_guard lock(mutex_);
        // Work already posted still holds this object and runs later; it checks this flag and then
        // does nothing.
        live_ = false;
    }
    bool isLive() const {
        std::lock_guard lock(mutex_);
        return live_;
    }
    const std::string& type() const { return type_; }
    const ServiceBrowserBackend::Handlers& handlers() const { return handlers_; }

    std::vector<BrowseResult> lastResults; // under the registry's mutex

private:
    // Separate from the registry's mutex, so cancel() can be called from a handler or a destructor
    // without the registry. Where both are held, the registry's is taken first.
    mutable std::mutex mutex_;
    bool live_ = true;
    std::string type_;
    ServiceBrowserBackend::Handlers handlers_;
};

// The handle given out owns the shared browse state; the registry keeps it weakly.
class BrowseHandle : public ServiceBrowserBackend::Browse {
public:
    explicit BrowseHandle(std::shared_ptr<ServiceBrowserBackend::Browse> browse)
        : browse_(std::move(browse)) {}
    // Posted work may keep the browse alive after the handle is gone, so dropping the handle has
    // to cancel it too.
    ~BrowseHandle() override { browse_->cancel(); }
    void cancel() override { browse_->cancel(); }

private:
    std::shared_ptr<ServiceBrowserBackend::Browse> browse_;
};

class FakeServiceRegistry::Advertiser : public ServiceAdvertiser {
public:
    Advertiser(std::shared_ptr<FakeServiceRegistry> registry, uint64_t id)
        : registry_(std::move(registry))
        , id_(id) {}
    // Leaves the registry without calling the owner's callback, but browses still learn that the
    // service is gone.
    ~Advertiser() override { withdraw(false); }

    void setRegistrationChanged(std::function<void(bool)> callback) override {
        std::lock_guard lock(registry_->mutex_);
        *callback_ = std::move(callback);
    }

    void advertise(AdvertisedService service) override {
        std::lock_guard lock(registry_->mutex_);
        auto& services = registry_->services_;
        const auto it =
            std::find_if(services.begin(), services.end(), [&](auto& s) { return s.first == id_; });
        // Advertising again replaces the entry in place, so one advertiser has at most one service
        // and keeps its position in the results.
        if (it != services.end())
            it->second = std::move(service);
        else
            services.emplace_back(id_, std::move(service));
        setRegistered(true);
        registry_->publishChanges();
    }

    void stopAdvertising() override { withdraw(true); }

private:
    void withdraw(bool tell) {
        std::lock_guard lock(registry_->mutex_);
        auto& services = registry_->services_;
        const auto before = services.size();
        std::erase_if(services, [&](auto& s) { return s.first == id_; });
        // Nothing was published, or it was withdrawn before: no one is told twice.
        if (services.size() == before) return;
        if (tell) setRegistered(false);
        registry_->publishChanges();
    }

    void setRegistered(bool registered) { // under the registry's mutex
        if (registered == registered_) return;
        registered_ = registered;
        // The callback's holder is shared with the posted work, so it stays valid if the
        // advertiser is destroyed first. It is read when the work runs, so a callback set after
        // advertise() but before then is still called.
        registry_->post([callback = callback_, registered] {
            if (*callback) (*callback)(registered);
        });
    }

    std::shared_ptr<FakeServiceRegistry> registry_;
    uint64_t id_;
    bool registered_ = false;
    std::shared_ptr<std::function<void(bool)>> callback_ = std::make_shared<std::function<void(bool)>>();
};

class FakeServiceRegistry::Backend : public ServiceBrowserBackend {
public:
    explicit Backend(std::shared_ptr<FakeServiceRegistry> registry)
        : registry_(std::move(registry)) {}

    std::unique_ptr<ServiceBrowserBackend::Browse> browse(std::string type, Handlers handlers) override {
        auto& r = *registry_;
        std::lock_guard lock(r.mutex_);
        if (r.failNextBrowse_) {
            const std::string reason = std::move(*r.failNextBrowse_);
            // Moving the string out leaves the optional engaged; without the reset the following
            // browse would fail too.
            r.failNextBrowse_.reset();
            throw DiscoveryError::browseFailed(reason);
        }
        auto browse = std::make_shared<FakeServiceRegistry::Browse>(std::move(type), std::move(handlers));
        r.browses_.push_back(browse);
        auto results = r.resultsFor(browse->type());
        // Recorded as told already, so the next publishChanges() posts only if the set has changed
        // since this snapshot.
        browse->lastResults = results;
        r.post([browse, state = r.state_, results = std::move(results)] {
            if (!browse->isLive()) return;
            browse->handlers().stateChanged(state);
            // The state handler may have cancelled the browse, hence the second check. An empty
            // first set is not reported.
            if (!results.empty() && browse->isLive()) browse->handlers().resultsChanged(results);
        });
        return std::make_unique<BrowseHandle>(browse);
    }

private:
    std::shared_ptr<FakeServiceRegistry> registry_;
};

std::shared_ptr<FakeServiceRegistry> FakeServiceRegistry::create(boost::asio::any_io_executor executor) {
    // The constructor is private, out of reach of make_shared. The shared pointer must exist
    // before makeAdvertiser() or browserBackend() call shared_from_this().
    return std::shared_ptr<FakeServiceRegistry>(new FakeServiceRegistry(std::move(executor)));
}

std::unique_ptr<ServiceAdvertiser> FakeServiceRegistry::makeAdvertiser() {
    std::lock_guard lock(mutex_);
    return std::make_unique<Advertiser>(shared_from_this(), nextAdvertiser_++);
}

std::shared_ptr<ServiceBrowserBackend> FakeServiceRegistry::browserBackend() {
    return std::make_shared<Backend>(shared_from_this());
}

void FakeServiceRegistry::setInterfaces(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(names);
    publishChanges();
}

void FakeServiceRegistry::addResult(BrowseResult result) {
    std::lock_guard lock(mutex_);
    extraResults_.push_back(std::move(result));
    publishChanges();
}

void FakeServiceRegistry::setState(BrowseState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    // Unlike results, a state is posted even when it equals the previous one.
    for (const auto& weak : browses_)
        if (auto browse = weak.lock())
            post([browse, state] {
                if (browse->isLive()) browse->handlers().stateChanged(state);
            });
}

void FakeServiceRegistry::failNextBrowse(std::string reason) {
    std::lock_guard lock(mutex_);
    failNextBrowse_ = std::move(reason);
}

int FakeServiceRegistry::runningBrowses() const {
    std::lock_guard lock(mutex_);
    return int(std::count_if(browses_.begin(), browses_.end(), [](const auto& weak) {
        const auto browse = weak.lock();
        return browse && browse->isLive();
    }));
}

std::vector<AdvertisedService> FakeServiceRegistry::published() const {
    std::lock_guard lock(mutex_);
    std::vector<AdvertisedService> out;
    for (const auto& s : services_)
        out.push_back(s.second);
    return out;
}

std::vector<BrowseResult> FakeServiceRegistry::resultsFor(const std::string& type) const {
    std::vector<BrowseResult> results;
    for (const auto& [id, service] : services_) {
        if (service.type != type) continue;
        ServiceEndpoint endpoint{
            service.name,      service.type,
            "local",           interfaces_.empty() ? std::string() : interfaces_.front(),
            "fake-host.local", {HostPortEndpoint{boost::asio::ip::address_v4::loopback(), service.port}}};
        // Through the strings a TXT record is made of on the wire.
        results.push_back({std::move(endpoint), TxtRecord::fromStrings(service.txt.strings()), interfaces_});
    }
    for (const BrowseResult& extra : extraResults_) {
        const auto* service = std::get_if<ServiceEndpoint>(&extra.endpoint);
        // A service endpoint must match the type; any other kind of endpoint has no type to
        // compare and goes to every browse.
        if (!service || service->type == type) results.push_back(extra);
    }
    return results;
}

// Callers change the registry first and keep its mutex through this call, so each browse is
// compared with a consistent state. If one service of type A is added, browses for type B get the
// same set as before and hear nothing.
void FakeServiceRegistry::publishChanges() {
    std::erase_if(browses_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : browses_) {
        const auto browse = weak.lock();
        if (!browse) continue;
        auto results = resultsFor(browse->type());
        if (results == browse->lastResults) continue; // only a change of its own set is reported
        browse->lastResults = results;
        post([browse, results = std::move(results)] {
            if (browse->isLive()) browse->handlers().resultsChanged(results);
        });
    }
}

void FakeServiceRegistry::post(std::function<void()> work) const {
    boost::asio::post(executor_, std::move(work));
}

} // namespace velto::test
