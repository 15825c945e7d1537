#pragma once

// A central radio in memory with scripted peripherals: scanning reports every peripheral in order,
// connecting, walking the service, reading the identity and subscribing answer as each peripheral's script
// says, and writes are recorded (and answered, unless the test answers them itself).

#include "VeltoBLE/CentralRadio.h"

#include <boost/asio/post.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

struct FakeRemotePeripheral {
    std::optional<std::string> name;
    // What reading the identity characteristic gives.
    std::optional<std::vector<uint8_t>> identity;
    bool hasService = true;
    bool hasAllCharacteristics = true;
    // Connecting fails, with this description or none.
    bool failsToConnect = false;
    std::optional<std::string> connectError;
    // Subscription reports come by themselves (with this error), or only when the test sends them.
    bool confirmsSubscriptions = true;
    std::optional<std::string> subscriptionError;
    std::size_t writeLimit = 182;
    std::size_t writeLimitWithoutResponse = 182;
};

class FakeCentralRadio final : public CentralRadio, public std::enable_shared_from_this<FakeCentralRadio> {
public:
    struct Write {
        PeripheralID peripheral;
        std::vector<uint8_t> value;
        BLEUUID characteristic;
        GattWriteType type;
        bool operator==(const Write&) const = default;
    };

    explicit FakeCentralRadio(asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    // ---- The radio
    const asio::any_io_executor& executor() const override { return executor_; }
    bool hasStarted() const override { return started; }
    void start() override {
        started = true;
        if (stateOnStart) setState(*stateOnStart);
    }
    RadioState state() const override { return currentState; }
    void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) override {
        manager_ = std::move(delegate);
    }

    void scanForPeripherals(const BLEUUID&) override {
        ++scans;
        scanning = true;
        if (!discoversOnScan) return;
        for (const auto& id : order)
            discover(id);
    }
    void stopScan() override { scanning = false; }
    void connect(const PeripheralID& p) override {
        connects.push_back(p);
        const auto& script = peripherals.at(p);
        if (script.failsToConnect)
            toManager([p, e = script.connectError](CentralManagerDelegate& d) { d.didFailToConnect(p, e); });
        else
            toManager([p](CentralManagerDelegate& d) { d.didConnect(p); });
    }
    void cancelConnection(const PeripheralID& p) override { cancels.push_back(p); }

    // ---- Its peripherals
    void setPeripheralDelegate(const PeripheralID& p, std::weak_ptr<PeripheralDelegate> delegate) override {
        peripheralDelegates_[p] = std::move(delegate);
    }
    std::optional<std::string> name(const PeripheralID& p) const override { return peripherals.at(p).name; }
    void discoverServices(const PeripheralID& p, std::vector<BLEUUID>) override {
        std::vector<RemoteService> services;
        if (peripherals.at(p).hasService) services.push_back(service(p));
        toPeripheral(p, [p, services](PeripheralDelegate& d) { d.servicesDiscovered(p, services); });
    }
    void discoverCharacteristics(const PeripheralID& p, const RemoteService& s,
                                 std::vector<BLEUUID>) override {
        std::vector<RemoteCharacteristic> found{characteristic(p, BLESpec::identityUUID()),
                                                characteristic(p, BLESpec::reliableUUID())};
        if (peripherals.at(p).hasAllCharacteristics)
            found.push_back(characteristic(p, BLESpec::unreliableUUID()));
        toPeripheral(p, [p, s, found](PeripheralDelegate& d) { d.characteristicsDiscovered(p, s, found); });
    }
    void readValue(const PeripheralID& p, const RemoteCharacteristic& c) override {
        toPeripheral(
            p, [p, c, v = peripherals.at(p).identity](PeripheralDelegate& d) { d.valueUpdated(p, c, v); });
    }
    void setNotifyValue(const PeripheralID& p, bool enabled, const RemoteCharacteristic& c) override {
        subscriptions.push_back(c.uuid);
        const auto& script = peripherals.at(p);
        if (script.confirmsSubscriptions) confirm(p, c.uuid, script.subscriptionError);
    }
    void writeValue(const PeripheralID& p, std::vector<uint8_t> value, const RemoteCharacteristic& c,
                    GattWriteType type) override {
        writes.push_back({p, value, c.uuid, type});
        if (onWrite) onWrite(writes.back());
        if (type == GattWriteType::withResponse && answersWrites) respond(p);
    }
    std::size_t maximumWriteValueLength(const PeripheralID& p, GattWriteType type) const override {
        const auto& script = peripherals.at(p);
        return type == GattWriteType::withResponse ? script.writeLimit : script.writeLimitWithoutResponse;
    }
    bool canSendWriteWithoutResponse(const PeripheralID&) const override { return canSendWithoutResponse; }

    // ---- What a test does
    void add(const PeripheralID& p, FakeRemotePeripheral script) {
        order.push_back(p);
        peripherals[p] = std::move(script);
    }
    void setState(RadioState state) {
        currentState = state;
        toManager([state](CentralManagerDelegate& d) { d.radioStateChanged(state); });
    }
    void discover(const PeripheralID& p) {
        toManager([p](CentralManagerDelegate& d) { d.didDiscover(p); });
    }
    void disconnect(const PeripheralID& p, std::optional<std::string> error = std::nullopt) {
        toManager([p, error](CentralManagerDelegate& d) { d.didDisconnect(p, error); });
    }
    void confirm(const PeripheralID& p, const BLEUUID& uuid,
                 std::optional<std::string> error = std::nullopt) {
        toPeripheral(p, [p, c = characteristic(p, uuid), error](PeripheralDelegate& d) {
            d.notificationStateUpdated(p, c, error);
        });
    }
    void respond(const PeripheralID& p, std::optional<std::string> error = std::nullopt) {
        toPeripheral(p, [p, error](PeripheralDelegate& d) { d.writeCompleted(p, error); });
    }
    void notify(const PeripheralID& p, const BLEUUID& uuid, std::vector<uint8_t> value) {
        toPeripheral(p, [p, c = characteristic(p, uuid), value](PeripheralDelegate& d) {
            d.valueUpdated(p, c, value);
        });
    }
    void readyForWrites(const PeripheralID& p) {
        toPeripheral(p, [p](PeripheralDelegate& d) { d.readyToSendWriteWithoutResponse(p); });
    }
    std::vector<std::vector<uint8_t>> writtenOn(const BLEUUID& uuid) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& w : writes)
            if (w.characteristic == uuid) out.push_back(w.value);
        return out;
    }

    static RemoteService service(const PeripheralID& p) { return {p + "/service0", BLESpec::serviceUUID()}; }
    static RemoteCharacteristic characteristic(const PeripheralID& p, const BLEUUID& uuid) {
        return {p + "/service0/" + uuid.text(), uuid};
    }

    bool started = false;
    // The state the first report gives after start(); none leaves the radio silent.
    std::optional<RadioState> stateOnStart = RadioState::poweredOn;
    RadioState currentState = RadioState::unknown;
    bool discoversOnScan = true;
    bool answersWrites = true;
    bool canSendWithoutResponse = true;
    std::vector<PeripheralID> order;
    std::map<PeripheralID, FakeRemotePeripheral> peripherals;
    int scans = 0;
    bool scanning = false;
    std::vector<PeripheralID> connects;
    std::vector<PeripheralID> cancels;
    std::vector<BLEUUID> subscriptions;
    std::vector<Write> writes;
    std::function<void(const Write&)> onWrite;

private:
    template <typename F> void toManager(F f) {
        asio::post(executor_, [self = shared_from_this(), f = std::move(f)]() mutable {
            if (auto d = self->manager_.lock()) f(*d);
        });
    }
    template <typename F> void toPeripheral(const PeripheralID& p, F f) {
        asio::post(executor_, [self = shared_from_this(), p, f = std::move(f)]() mutable {
            const auto it = self->peripheralDelegates_.find(p);
            if (it == self->peripheralDelegates_.end()) return;
            if (auto d = it->second.lock()) f(*d);
        });
    }

    asio::any_io_executor executor_;
    std::weak_ptr<CentralManagerDelegate> manager_;
    std::map<PeripheralID, std::weak_ptr<PeripheralDelegate>> peripheralDelegates_;
};

} // namespace velto::test
