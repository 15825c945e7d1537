#pragma once

// An in-process stand-in for the local network's service registry: advertisers publish into it, browses see
// what is published, and tests add results and browse states of their own.

#include "net/ServiceAdvertiser.h"
#include "net/ServiceBrowserBackend.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

// Every handler is posted to the executor, as a real backend would call it from its event loop.
class FakeServiceRegistry : public std::enable_shared_from_this<FakeServiceRegistry> {
public:
    static std::shared_ptr<FakeServiceRegistry> create(boost::asio::any_io_executor executor);

    std::unique_ptr<ServiceAdvertiser> makeAdvertiser();
    std::shared_ptr<ServiceBrowserBackend> browserBackend();

    // The interfaces every published service is seen on; {"lo"} at first.
    void setInterfaces(std::vector<std::string> names);
    // A result that no advertiser here published (another kind of endpoint, no TXT record, ...).
    void addResult(BrowseResult result);
    // Tells every running browse, and every later one when it starts, this state.
    void setState(BrowseState state);
    // The next browse() throws DiscoveryError::browseFailed with this reason.
    void failNextBrowse(std::string reason);

    // Browses started and not cancelled.
    int runningBrowses() const;
    std::vector<AdvertisedService> published() const;

private:
    class Advertiser;
    class Backend;
    class Browse;

    explicit FakeServiceRegistry(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    std::vector<BrowseResult> resultsFor(const std::string& type) const; // under mutex_
    void publishChanges();                                               // under mutex_
    void post(std::function<void()> work) const;

    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    uint64_t nextAdvertiser_ = 0;
    std::vector<std::pair<uint64_t, AdvertisedService>> services_;
    std::vector<BrowseResult> extraResults_;
    std::vector<std::string> interfaces_{"lo"};
    BrowseState state_{BrowseState::Kind::ready, BrowseState::kNoError};
    std::optional<std::string> failNextBrowse_;
    std::vector<std::weak_ptr<Browse>> browses_;
};

} // namespace velto::test
