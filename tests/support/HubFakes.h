#pragma once

// Fakes of everything the hub plugs into: the advertising listener and its factory, the platform probes and
// the seams of the layers around the hub. Each records what the hub did to it.

#include "VeltoMacKit/HostNameSource.h"
#include "VeltoMacKit/HubSeams.h"
#include "net/VeltoAdvertisingListener.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

// A stream of links the test feeds; waiting on it can be cancelled.
class LinkFeed {
public:
    explicit LinkFeed(const asio::any_io_executor& executor)
        : channel_(executor, 64) {}

    void push(std::shared_ptr<Transport> link) {
        channel_.try_send(boost::system::error_code(), std::move(link));
    }
    // Receivers get null once what was pushed has been taken.
    void end() { push(nullptr); }

    asio::awaitable<std::shared_ptr<Transport>> next() {
        auto [error, link] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait ends like any cancelled operation.
        if (error == asio::experimental::error::channel_cancelled) error = asio::error::operation_aborted;
        if (error) throw boost::system::system_error(error);
        co_return link;
    }

private:
    asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<Transport>)> channel_;
};

class FakeAdvertisingListener final : public VeltoAdvertisingListener {
public:
    struct Advertisement {
        std::string name;
        IdempotencyKey deviceID;
        MacAvailability availability;
        LinkPreference linkPreference;
        bool operator==(const Advertisement&) const = default;
    };

    FakeAdvertisingListener(const asio::any_io_executor& executor, uint16_t controlPort)
        : links(executor)
        , startGate_(executor, 1)
        , controlPort_(controlPort) {}

    asio::awaitable<std::shared_ptr<Transport>> nextLink() override { return links.next(); }

    std::optional<std::string> experimentHost() const override { return experimentHost_; }
    void setExperimentHost(std::optional<std::string> host) override { experimentHost_ = std::move(host); }
    std::optional<std::string> wiredHost() const override { return wiredHost_; }
    void setWiredHost(std::optional<std::string> host) override {
        wiredHost_ = std::move(host);
        ++wiredHostWrites;
    }
    uint16_t controlPort() const override { return controlPort_; }
    uint16_t streamPort() const override { return uint16_t(controlPort_ + 1); }
    bool advertisementRegistered() const override { return registered_; }
    void setAdvertisementRegistrationChanged(std::function<void(bool)> callback) override {
        registrationChanged_ = std::move(callback);
    }

    asio::awaitable<void> start() override {
        ++starts;
        if (holdStart) {
            auto [error] = co_await startGate_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (error == asio::experimental::error::channel_cancelled) error = asio::error::operation_aborted;
            if (error) throw boost::system::system_error(error);
        }
        if (startError) std::rethrow_exception(startError);
        started = true;
    }
    void stopAdvertising() override { ++advertisingStops; }
    void advertise(std::string name, IdempotencyKey deviceID, MacAvailability availability,
                   LinkPreference linkPreference) override {
        advertisements.push_back({std::move(name), deviceID, availability, linkPreference});
        if (registerOnAdvertise && !registered_) reportRegistration(true);
    }
    void stop() override { ++stops; }
    void acceptKeys(const std::vector<LinkKey>& keys) override {
        acceptedKeys.insert(acceptedKeys.end(), keys.begin(), keys.end());
    }

    // Lets a held start() return (with startError when set).
    void releaseStart() { startGate_.try_send(boost::system::error_code()); }
    // Reports a registration change as the system would, from whatever thread calls it.
    void reportRegistration(bool registered) {
        registered_ = registered;
        if (registrationChanged_) registrationChanged_(registered);
    }
    bool hasRegistrationCallback() const { return bool(registrationChanged_); }

    LinkFeed links;
    // A network where the service registers as soon as it is advertised.
    bool registerOnAdvertise = false;
    bool holdStart = false;
    std::exception_ptr startError;
    int starts = 0;
    bool started = false;
    int stops = 0;
    int advertisingStops = 0;
    int wiredHostWrites = 0;
    std::vector<Advertisement> advertisements;
    // The keys taken up since it was made, in order.
    std::vector<LinkKey> acceptedKeys;

private:
    asio::experimental::channel<void(boost::system::error_code)> startGate_;
    uint16_t controlPort_;
    std::optional<std::string> experimentHost_;
    std::optional<std::string> wiredHost_;
    std::atomic<bool> registered_ = false;
    std::function<void(bool)> registrationChanged_;
};

// Builds fake listeners (or fails to) and remembers each with the keys it was given.
class FakeListenerFactory {
public:
    explicit FakeListenerFactory(asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    // The hub's factory function.
    auto function() {
        return [this](const BindScope& scope,
                      bool allowPeerToPeer) -> std::shared_ptr<VeltoAdvertisingListener> {
            scopes.push_back(scope);
            peerToPeerFlags.push_back(allowPeerToPeer);
            if (buildError) std::rethrow_exception(buildError);
            auto listener =
                std::make_shared<FakeAdvertisingListener>(executor_, uint16_t(7000 + built.size()));
            listener->holdStart = holdStarts;
            listener->registerOnAdvertise = registerOnAdvertise;
            listener->startError = startError;
            built.push_back(listener);
            return listener;
        };
    }
    const std::shared_ptr<FakeAdvertisingListener>& last() const { return built.back(); }

    std::exception_ptr buildError;
    std::exception_ptr startError;
    bool holdStarts = false;
    // Off to see what the hub does when the local network never registers the service.
    bool registerOnAdvertise = true;
    std::vector<BindScope> scopes;
    std::vector<bool> peerToPeerFlags;
    std::vector<std::shared_ptr<FakeAdvertisingListener>> built;

private:
    asio::any_io_executor executor_;
};

class FakeHostName final : public HostNameSource {
public:
    std::optional<std::string> localizedHostName() override { return name; }
    std::optional<std::string> name = "Studio";
};

class FakeSliders final : public SliderSeam {
public:
    void apply(const SliderSetMessage& message) override { applied.push_back(message); }
    asio::awaitable<SliderStateMessage> state(std::optional<SliderSetMessage::Kind>,
                                              std::optional<SliderSetMessage::Kind>) override {
        ++reads;
        co_return current;
    }
    std::vector<SliderSetMessage> applied;
    SliderStateMessage current{{SliderStateMessage::Entry::of(SliderSetMessage::Kind::volume, 0.5f, true)}};
    int reads = 0;
};

class FakeStudio final : public StudioSeam {
public:
    void setOnSceneChanged(std::function<void()> callback) override { onSceneChanged = std::move(callback); }
    std::optional<std::string> currentScene() const override { return scene; }
    std::function<void()> onSceneChanged;
    std::optional<std::string> scene;
};

class FakeBluetoothServer final : public BluetoothServerSeam {
public:
    explicit FakeBluetoothServer(const asio::any_io_executor& executor)
        : links(executor) {}
    void start() override { ++starts; }
    void stop() override { ++stops; }
    asio::awaitable<std::shared_ptr<Transport>> nextLink() override { return links.next(); }
    void watchAvailability(std::function<void(std::optional<std::string>)> report) override {
        this->report = std::move(report);
    }

    LinkFeed links;
    int starts = 0;
    int stops = 0;
    // What the hub listens to: why Bluetooth LE cannot be served, or none once it can.
    std::function<void(std::optional<std::string>)> report;
};

class FakeBluetoothFactory final : public BluetoothFactorySeam {
public:
    explicit FakeBluetoothFactory(asio::any_io_executor executor)
        : executor_(std::move(executor)) {}
    Made makeServer(IdempotencyKey deviceID, std::string displayName) override {
        identities.emplace_back(deviceID, displayName);
        if (unavailable) return BluetoothUnavailable{*unavailable};
        servers.push_back(std::make_shared<FakeBluetoothServer>(executor_));
        return servers.back();
    }
    void watchRenewal(std::function<void()> renew) override { this->renew = std::move(renew); }
    // Why no server can be made, while set.
    std::optional<std::string> unavailable;
    // What the hub listens to: the servers made so far can serve no more, a new one can.
    std::function<void()> renew;
    std::vector<std::pair<IdempotencyKey, std::string>> identities;
    std::vector<std::shared_ptr<FakeBluetoothServer>> servers;

private:
    asio::any_io_executor executor_;
};

class FakeLogDrain final : public LogDrainSeam {
public:
    void start() override { ++starts; }
    std::string logFileText() const override { return "~/.local/state/velto/phone-stream.log"; }
    void setLivePhone(const std::optional<LinkPath>& path) override { livePhones.push_back(path); }
    int starts = 0;
    // Every live phone the hub named, in order.
    std::vector<std::optional<LinkPath>> livePhones;
};

class FakeExperiment final : public ExperimentSeam {
public:
    bool isActive() override {
        ++touches;
        return active;
    }
    std::optional<std::string> lanIPv4() override { return address; }
    // Called on the pump's thread.
    void recordArrival(uint32_t sequence, uint8_t type, uint64_t sendTimestamp) override {
        std::lock_guard lock(mutex_);
        arrivals.push_back({sequence, type, sendTimestamp});
    }
    struct Arrival {
        uint32_t sequence;
        uint8_t type;
        uint64_t sendTimestamp;
        bool operator==(const Arrival&) const = default;
    };
    std::vector<Arrival> recorded() const {
        std::lock_guard lock(mutex_);
        return arrivals;
    }
    bool active = false;
    std::optional<std::string> address;
    int touches = 0;

private:
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals;
};

} // namespace velto::test
