#include "platform/linux/bluez/BluezCentralRadio.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace velto {

namespace {

using Bytes = std::vector<uint8_t>;
using Options = BluezBus::Properties;

std::string describe(const sdbus::Error& error) {
    return error.getMessage().empty() ? error.getName() : error.getName() + ": " + error.getMessage();
}

std::optional<std::string> failureOf(const sdbus::Error* error) {
    if (!error) return std::nullopt;
    return describe(*error);
}

bool isUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

} // namespace

std::shared_ptr<BluezCentralRadio> BluezCentralRadio::make(std::shared_ptr<BluezBus> bus,
                                                           std::string adapter) {
    auto radio = std::make_shared<BluezCentralRadio>(Token{}, std::move(bus), std::move(adapter));
    radio->bus_->post([weak = std::weak_ptr<BluezCentralRadio>(radio)] {
        auto self = weak.lock();
        if (!self) return;
        self->watch_ = self->bus_->watch([weak](const BluezBus::Change& change) {
            if (auto radio = weak.lock()) radio->busChanged(change);
        });
    });
    return radio;
}

BluezCentralRadio::BluezCentralRadio(Token, std::shared_ptr<BluezBus> bus, std::string adapter)
    : bus_(std::move(bus))
    , configuredAdapter_(std::move(adapter)) {}

BluezCentralRadio::~BluezCentralRadio() {
    // Proxies are the connection's: they go on its strand.
    std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
    if (adapterProxy_) proxies.push_back(std::move(adapterProxy_));
    for (auto& [id, p] : peripherals_) {
        if (p.device) proxies.push_back(std::move(p.device));
        for (auto& [path, proxy] : p.characteristics)
            proxies.push_back(std::move(proxy));
    }
    auto shared = std::make_shared<decltype(proxies)>(std::move(proxies));
    bus_->post([bus = bus_, watch = watch_, shared] {
        bus->unwatch(watch);
        shared->clear();
    });
}

const asio::any_io_executor& BluezCentralRadio::executor() const {
    return bus_->strand();
}

template <typename F> void BluezCentralRadio::toManager(F f) {
    asio::post(bus_->strand(), [weak = weak_from_this(), f = std::move(f)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->manager_.lock()) f(*d);
    });
}

template <typename F> void BluezCentralRadio::toPeripheral(const PeripheralID& id, F f) {
    asio::post(bus_->strand(), [weak = weak_from_this(), id, f = std::move(f)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        const auto it = self->peripherals_.find(id);
        if (it == self->peripherals_.end()) return;
        if (auto d = it->second.delegate.lock()) f(*d);
    });
}

// ---- The radio

std::optional<std::string> BluezCentralRadio::adapter() const {
    if (!configuredAdapter_.empty()) {
        if (bus_->properties(configuredAdapter_, BluezBus::adapterInterface)) return configuredAdapter_;
        return std::nullopt;
    }
    for (const auto& [path, interfaces] : bus_->objects())
        if (interfaces.contains(BluezBus::adapterInterface)) return path;
    return std::nullopt;
}

void BluezCentralRadio::start() {
    started_ = true;
    state_ = RadioState::unknown;
    refreshState();
}

void BluezCentralRadio::refreshState() {
    if (!started_ || !bus_->loaded()) return;
    RadioState state = RadioState::poweredOff;
    if (const auto path = adapter()) {
        const auto powered = bus_->property<bool>(*path, BluezBus::adapterInterface, "Powered");
        state = powered.value_or(false) ? RadioState::poweredOn : RadioState::poweredOff;
    } else if (bus_->bluezPresent()) {
        state = RadioState::unsupported;
    }
    if (state == state_) return;
    state_ = state;
    toManager([state](CentralManagerDelegate& d) { d.radioStateChanged(state); });
}

void BluezCentralRadio::busChanged(const BluezBus::Change& change) {
    using Kind = BluezBus::Change::Kind;
    refreshState();
    if (change.kind == Kind::lost) {
        for (auto& [id, p] : peripherals_) {
            if (!p.connected) continue;
            p.connected = false;
            toManager([id = id](CentralManagerDelegate& d) { d.didDisconnect(id, "BlueZ stopped"); });
        }
        return;
    }
    const auto has = [&](const char* name) {
        return std::find(change.names.begin(), change.names.end(), name) != change.names.end();
    };
    if (change.interface == BluezBus::deviceInterface) {
        const auto it = peripherals_.find(change.path);
        if (it != peripherals_.end()) {
            auto& p = it->second;
            const auto connected = bus_->property<bool>(change.path, BluezBus::deviceInterface, "Connected");
            if (p.connected && (change.kind == Kind::removed || !connected.value_or(false))) {
                p.connected = false;
                p.notifying.clear();
                p.writesInFlight = 0;
                toManager(
                    [id = change.path](CentralManagerDelegate& d) { d.didDisconnect(id, std::nullopt); });
            }
            const auto resolved =
                bus_->property<bool>(change.path, BluezBus::deviceInterface, "ServicesResolved");
            if (p.servicesWanted && resolved.value_or(false)) {
                p.servicesWanted = false;
                reportServices(change.path);
            }
        }
        // Seen while scanning: new, or advertising again.
        if (scanningFor_ &&
            (change.kind == Kind::added || has("RSSI") || has("UUIDs") || has("ServiceData")) &&
            advertisesService(change.path)) {
            toManager([id = change.path](CentralManagerDelegate& d) { d.didDiscover(id); });
        }
        return;
    }
    if (change.interface == BluezBus::gattCharacteristicInterface && change.kind == Kind::properties &&
        has("Value")) {
        for (auto& [id, p] : peripherals_) {
            if (!p.notifying.contains(change.path)) continue;
            const auto uuid =
                bus_->property<std::string>(change.path, BluezBus::gattCharacteristicInterface, "UUID");
            const auto parsed = uuid ? BLEUUID::parse(*uuid) : std::nullopt;
            if (!parsed) return;
            auto value = bus_->property<Bytes>(change.path, BluezBus::gattCharacteristicInterface, "Value");
            toPeripheral(id, [id = id, c = RemoteCharacteristic{change.path, *parsed},
                              value](PeripheralDelegate& d) { d.valueUpdated(id, c, value); });
            return;
        }
    }
}

bool BluezCentralRadio::advertisesService(const std::string& path) const {
    const auto adapterPath = adapter();
    if (!adapterPath || !isUnder(path, *adapterPath) || !scanningFor_) return false;
    const auto uuids = bus_->property<std::vector<std::string>>(path, BluezBus::deviceInterface, "UUIDs");
    if (!uuids) return false;
    return std::any_of(uuids->begin(), uuids->end(),
                       [&](const std::string& u) { return BLEUUID::parse(u) == scanningFor_; });
}

// ---- Scanning and connecting

void BluezCentralRadio::scanForPeripherals(const BLEUUID& service) {
    bus_->guard([&] {
        const auto path = adapter();
        if (!path) return;
        scanningFor_ = service;
        adapterProxy_ = bus_->proxy(*path);
        Options filter{{"UUIDs", sdbus::Variant(std::vector<std::string>{bluezUUID(service)})},
                       {"Transport", sdbus::Variant(std::string("le"))}};
        adapterProxy_->callMethodAsync("SetDiscoveryFilter")
            .onInterface(BluezBus::adapterInterface)
            .withArguments(filter)
            .uponReplyInvoke([](const sdbus::Error*) {});
        adapterProxy_->callMethodAsync("StartDiscovery")
            .onInterface(BluezBus::adapterInterface)
            .uponReplyInvoke([](const sdbus::Error*) {});
        bus_->schedulePump();
    });
}

void BluezCentralRadio::stopScan() {
    bus_->guard([&] {
        if (!scanningFor_) return;
        scanningFor_.reset();
        if (!adapterProxy_) return;
        adapterProxy_->callMethodAsync("StopDiscovery")
            .onInterface(BluezBus::adapterInterface)
            .uponReplyInvoke([](const sdbus::Error*) {});
        bus_->schedulePump();
    });
}

BluezCentralRadio::Peripheral& BluezCentralRadio::peripheral(const PeripheralID& id) {
    auto& p = peripherals_[id];
    if (!p.device) p.device = bus_->proxy(id);
    return p;
}

void BluezCentralRadio::connect(const PeripheralID& id) {
    bus_->guard([&] {
        peripheral(id)
            .device->callMethodAsync("Connect")
            .onInterface(BluezBus::deviceInterface)
            .uponReplyInvoke([weak = weak_from_this(), id](const sdbus::Error* error) {
                auto self = weak.lock();
                if (!self) return;
                if (error) {
                    self->toManager(
                        [id, e = describe(*error)](CentralManagerDelegate& d) { d.didFailToConnect(id, e); });
                    return;
                }
                self->peripheral(id).connected = true;
                self->toManager([id](CentralManagerDelegate& d) { d.didConnect(id); });
            });
        bus_->schedulePump();
    });
}

void BluezCentralRadio::cancelConnection(const PeripheralID& id) {
    bus_->guard([&] {
        peripheral(id)
            .device->callMethodAsync("Disconnect")
            .onInterface(BluezBus::deviceInterface)
            .uponReplyInvoke([](const sdbus::Error*) {});
        bus_->schedulePump();
    });
}

// ---- A peripheral

void BluezCentralRadio::setPeripheralDelegate(const PeripheralID& id,
                                              std::weak_ptr<PeripheralDelegate> delegate) {
    peripheral(id).delegate = std::move(delegate);
}

std::optional<std::string> BluezCentralRadio::name(const PeripheralID& id) const {
    return bus_->property<std::string>(id, BluezBus::deviceInterface, "Name");
}

void BluezCentralRadio::discoverServices(const PeripheralID& id, std::vector<BLEUUID>) {
    auto& p = peripheral(id);
    if (bus_->property<bool>(id, BluezBus::deviceInterface, "ServicesResolved").value_or(false))
        reportServices(id);
    else
        p.servicesWanted = true;
}

void BluezCentralRadio::reportServices(const PeripheralID& id) {
    std::vector<RemoteService> services;
    for (const auto& [path, interfaces] : bus_->objects()) {
        if (!isUnder(path, id)) continue;
        const auto it = interfaces.find(BluezBus::gattServiceInterface);
        if (it == interfaces.end()) continue;
        const auto uuid = entryOf<std::string>(it->second, "UUID");
        const auto parsed = uuid ? BLEUUID::parse(*uuid) : std::nullopt;
        if (parsed) services.push_back({path, *parsed});
    }
    toPeripheral(id, [id, services](PeripheralDelegate& d) { d.servicesDiscovered(id, services); });
}

void BluezCentralRadio::discoverCharacteristics(const PeripheralID& id, const RemoteService& service,
                                                std::vector<BLEUUID> wanted) {
    std::vector<RemoteCharacteristic> found;
    for (const auto& [path, interfaces] : bus_->objects()) {
        const auto it = interfaces.find(BluezBus::gattCharacteristicInterface);
        if (it == interfaces.end()) continue;
        if (entryOf<sdbus::ObjectPath>(it->second, "Service") != service.handle) continue;
        const auto uuid = entryOf<std::string>(it->second, "UUID");
        const auto parsed = uuid ? BLEUUID::parse(*uuid) : std::nullopt;
        if (!parsed) continue;
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), *parsed) != wanted.end())
            found.push_back({path, *parsed});
    }
    toPeripheral(
        id, [id, service, found](PeripheralDelegate& d) { d.characteristicsDiscovered(id, service, found); });
}

sdbus::IProxy& BluezCentralRadio::characteristicProxy(Peripheral& p, const std::string& path) {
    auto& proxy = p.characteristics[path];
    if (!proxy) proxy = bus_->proxy(path);
    return *proxy;
}

void BluezCentralRadio::readValue(const PeripheralID& id, const RemoteCharacteristic& c) {
    bus_->guard([&] {
        characteristicProxy(peripheral(id), c.handle)
            .callMethodAsync("ReadValue")
            .onInterface(BluezBus::gattCharacteristicInterface)
            .withArguments(Options{})
            .uponReplyInvoke([weak = weak_from_this(), id, c](const sdbus::Error* error, Bytes value) {
                auto self = weak.lock();
                if (!self) return;
                std::optional<Bytes> read;
                if (!error) read = std::move(value);
                self->toPeripheral(id, [id, c, read](PeripheralDelegate& d) { d.valueUpdated(id, c, read); });
            });
        bus_->schedulePump();
    });
}

void BluezCentralRadio::setNotifyValue(const PeripheralID& id, bool enabled, const RemoteCharacteristic& c) {
    bus_->guard([&] {
        auto& p = peripheral(id);
        if (!enabled) {
            p.notifying.erase(c.handle);
            characteristicProxy(p, c.handle)
                .callMethodAsync("StopNotify")
                .onInterface(BluezBus::gattCharacteristicInterface)
                .uponReplyInvoke([](const sdbus::Error*) {});
            bus_->schedulePump();
            return;
        }
        characteristicProxy(p, c.handle)
            .callMethodAsync("StartNotify")
            .onInterface(BluezBus::gattCharacteristicInterface)
            .uponReplyInvoke([weak = weak_from_this(), id, c](const sdbus::Error* error) {
                auto self = weak.lock();
                if (!self) return;
                if (!error) self->peripheral(id).notifying.insert(c.handle);
                self->toPeripheral(id, [id, c, e = failureOf(error)](PeripheralDelegate& d) {
                    d.notificationStateUpdated(id, c, e);
                });
            });
        bus_->schedulePump();
    });
}

void BluezCentralRadio::writeValue(const PeripheralID& id, std::vector<uint8_t> value,
                                   const RemoteCharacteristic& c, GattWriteType type) {
    bus_->guard([&] {
        auto& p = peripheral(id);
        const bool acknowledged = type == GattWriteType::withResponse;
        Options options{{"type", sdbus::Variant(std::string(acknowledged ? "request" : "command"))}};
        if (!acknowledged && ++p.writesInFlight >= writesWithoutResponseInFlight) p.waitingForRoom = true;
        characteristicProxy(p, c.handle)
            .callMethodAsync("WriteValue")
            .onInterface(BluezBus::gattCharacteristicInterface)
            .withArguments(value, options)
            .uponReplyInvoke([weak = weak_from_this(), id, acknowledged](const sdbus::Error* error) {
                auto self = weak.lock();
                if (!self) return;
                if (acknowledged) {
                    self->toPeripheral(
                        id, [id, e = failureOf(error)](PeripheralDelegate& d) { d.writeCompleted(id, e); });
                    return;
                }
                auto& p = self->peripheral(id);
                if (p.writesInFlight > 0) --p.writesInFlight;
                if (p.waitingForRoom && p.writesInFlight < writesWithoutResponseInFlight) {
                    p.waitingForRoom = false;
                    self->toPeripheral(
                        id, [id](PeripheralDelegate& d) { d.readyToSendWriteWithoutResponse(id); });
                }
            });
        bus_->schedulePump();
    });
}

std::size_t BluezCentralRadio::maximumWriteValueLength(const PeripheralID& id, GattWriteType type) const {
    if (type == GattWriteType::withResponse) return longestWrite;
    // Newer BlueZ tells each characteristic's MTU; without it, the smallest the protocol allows.
    for (const auto& [path, interfaces] : bus_->objects()) {
        if (!isUnder(path, id)) continue;
        const auto it = interfaces.find(BluezBus::gattCharacteristicInterface);
        if (it == interfaces.end()) continue;
        if (const auto mtu = entryOf<uint16_t>(it->second, "MTU"); mtu && *mtu > 3)
            return std::size_t(*mtu - 3);
    }
    return 20;
}

bool BluezCentralRadio::canSendWriteWithoutResponse(const PeripheralID& id) const {
    const auto it = peripherals_.find(id);
    return it == peripherals_.end() || it->second.writesInFlight < writesWithoutResponseInFlight;
}

} // namespace velto
