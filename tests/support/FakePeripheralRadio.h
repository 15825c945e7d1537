#pragma once

// A peripheral radio in memory: records what the GATT server asks of it and lets a test report what a real
// radio would (power, subscriptions, writes, room), on the executor the manager was made with.

#include "VeltoBLE/PeripheralRadio.h"

#include <boost/asio/post.hpp>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

class FakePeripheralManager final : public PeripheralManager,
                                    public std::enable_shared_from_this<FakePeripheralManager> {
public:
    struct Notification {
        std::vector<uint8_t> value;
        BLEUUID characteristic;
        CentralID central;
        bool operator==(const Notification&) const = default;
    };
    // What a batch of writes was answered with: nothing yet, dismissed (none), or a result.
    struct Answer {
        bool answered = false;
        std::optional<ATTResult> result;
    };

    FakePeripheralManager(std::weak_ptr<PeripheralRadioDelegate> delegate, asio::any_io_executor executor)
        : delegate_(std::move(delegate))
        , executor_(std::move(executor)) {}

    // ---- What the server asks
    RadioState state() const override { return currentState; }
    void addService(GattServiceSpec service) override { services.push_back(std::move(service)); }
    void removeAllServices() override {
        ++removals;
        services.clear();
    }
    void startAdvertising(AdvertisementSpec advertisement) override {
        advertisements.push_back(std::move(advertisement));
        advertising = true;
    }
    void stopAdvertising() override {
        ++advertisingStops;
        advertising = false;
    }
    NotifyOutcome updateValue(std::span<const uint8_t> value, const BLEUUID& characteristic,
                              const CentralID& central) override {
        ++attempts;
        if (room <= 0) {
            if (onRefusal) onRefusal();
            return NotifyOutcome::noRoom;
        }
        --room;
        notifications.push_back({{value.begin(), value.end()}, characteristic, central});
        if (onNotify) onNotify(notifications.back());
        return NotifyOutcome::taken;
    }
    void dismiss(const CentralID& central) override { dismissed.push_back(central); }
    void detach() override { detached = true; }

    // ---- What a test reports, as the radio would
    void reportUnavailable(std::string reason) {
        report([reason](PeripheralRadioDelegate& d) { d.radioUnavailable(reason); });
    }
    void setState(RadioState state) {
        currentState = state;
        report([state](PeripheralRadioDelegate& d) { d.radioStateChanged(state); });
    }
    void reportServiceAdded(std::optional<std::string> error = std::nullopt) {
        report([error](PeripheralRadioDelegate& d) { d.serviceAdded(error); });
    }
    void reportAdvertisingStarted(std::optional<std::string> error = std::nullopt) {
        report([error](PeripheralRadioDelegate& d) { d.advertisingStarted(error); });
    }
    void subscribe(const GattCentral& central, const BLEUUID& characteristic) {
        report([central, characteristic](PeripheralRadioDelegate& d) {
            d.centralSubscribed(central, characteristic);
        });
    }
    void unsubscribe(const GattCentral& central, const BLEUUID& characteristic) {
        report([central, characteristic](PeripheralRadioDelegate& d) {
            d.centralUnsubscribed(central, characteristic);
        });
    }
    std::shared_ptr<Answer> write(std::vector<GattWriteRequest> batch) {
        auto answer = std::make_shared<Answer>();
        GattWriteAnswer respond([answer](std::optional<ATTResult> result) {
            answer->answered = true;
            answer->result = result;
        });
        auto deliver =
            [batch = std::move(batch), respond = std::make_shared<GattWriteAnswer>(std::move(respond))](
                PeripheralRadioDelegate& d) mutable { d.writesReceived(batch, std::move(*respond)); };
        report(std::move(deliver));
        return answer;
    }
    void ready() {
        report([](PeripheralRadioDelegate& d) { d.readyToUpdateSubscribers(); });
    }
    // Only the notifications on one characteristic.
    std::vector<std::vector<uint8_t>> valuesOn(const BLEUUID& characteristic) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& n : notifications)
            if (n.characteristic == characteristic) out.push_back(n.value);
        return out;
    }

    RadioState currentState = RadioState::unknown;
    std::vector<GattServiceSpec> services;
    std::vector<AdvertisementSpec> advertisements;
    bool advertising = false;
    int removals = 0;
    int advertisingStops = 0;
    bool detached = false;
    std::vector<Notification> notifications;
    // Notifications the radio takes before it refuses; a refusal calls onRefusal.
    int room = INT_MAX;
    int attempts = 0;
    // The centrals the server sent away, in order.
    std::vector<CentralID> dismissed;
    std::function<void()> onRefusal;
    // Sees every notification the radio took.
    std::function<void(const Notification&)> onNotify;

private:
    template <typename F> void report(F f) {
        asio::post(executor_, [self = shared_from_this(), f = std::move(f)]() mutable {
            if (self->detached) return;
            if (auto d = self->delegate_.lock()) f(*d);
        });
    }

    std::weak_ptr<PeripheralRadioDelegate> delegate_;
    asio::any_io_executor executor_;
};

class FakePeripheralRadio final : public PeripheralRadio {
public:
    std::shared_ptr<PeripheralManager> makeManager(std::weak_ptr<PeripheralRadioDelegate> delegate,
                                                   asio::any_io_executor executor) override {
        managers.push_back(std::make_shared<FakePeripheralManager>(std::move(delegate), std::move(executor)));
        return managers.back();
    }
    const std::shared_ptr<FakePeripheralManager>& latest() const { return managers.back(); }

    std::vector<std::shared_ptr<FakePeripheralManager>> managers;
};

} // namespace velto::test
