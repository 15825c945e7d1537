#pragma once

// The central radio on BlueZ: discovery with a service filter on Adapter1, Device1.Connect, the remote
// service's characteristics found by UUID among the device's objects, ReadValue, StartNotify with the
// notifications as PropertiesChanged on Value, and WriteValue of type "request" or "command". Every call and
// every report happens on the bus's strand. A call on a broken connection is logged and goes unanswered; the
// dialer's caller bounds the wait.

#include "VeltoBLE/CentralRadio.h"
#include "platform/linux/bluez/BluezBus.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace velto {

class BluezCentralRadio final : public CentralRadio, public std::enable_shared_from_this<BluezCentralRadio> {
    struct Token {};

public:
    // Writes without response in flight before the radio asks to wait.
    static constexpr int writesWithoutResponseInFlight = 8;
    // The largest acknowledged write: BlueZ carries a longer one as a long write itself.
    static constexpr std::size_t longestWrite = 512;

    // `adapter` is the adapter's object path; empty takes the first.
    static std::shared_ptr<BluezCentralRadio> make(std::shared_ptr<BluezBus> bus, std::string adapter = {});
    BluezCentralRadio(Token, std::shared_ptr<BluezBus> bus, std::string adapter);
    ~BluezCentralRadio() override;

    const asio::any_io_executor& executor() const override;
    bool hasStarted() const override { return started_; }
    void start() override;
    RadioState state() const override { return state_; }
    void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) override {
        manager_ = std::move(delegate);
    }

    void scanForPeripherals(const BLEUUID& service) override;
    void stopScan() override;
    void connect(const PeripheralID& peripheral) override;
    void cancelConnection(const PeripheralID& peripheral) override;

    void setPeripheralDelegate(const PeripheralID& peripheral,
                               std::weak_ptr<PeripheralDelegate> delegate) override;
    std::optional<std::string> name(const PeripheralID& peripheral) const override;
    void discoverServices(const PeripheralID& peripheral, std::vector<BLEUUID> services) override;
    void discoverCharacteristics(const PeripheralID& peripheral, const RemoteService& service,
                                 std::vector<BLEUUID> characteristics) override;
    void readValue(const PeripheralID& peripheral, const RemoteCharacteristic& characteristic) override;
    void setNotifyValue(const PeripheralID& peripheral, bool enabled,
                        const RemoteCharacteristic& characteristic) override;
    void writeValue(const PeripheralID& peripheral, std::vector<uint8_t> value,
                    const RemoteCharacteristic& characteristic, GattWriteType type) override;
    std::size_t maximumWriteValueLength(const PeripheralID& peripheral, GattWriteType type) const override;
    bool canSendWriteWithoutResponse(const PeripheralID& peripheral) const override;

private:
    struct Peripheral {
        std::weak_ptr<PeripheralDelegate> delegate;
        std::unique_ptr<sdbus::IProxy> device;
        std::map<std::string, std::unique_ptr<sdbus::IProxy>> characteristics;
        bool connected = false;
        // Services were asked for before BlueZ had resolved them.
        bool servicesWanted = false;
        // Characteristics whose Value changes are notifications.
        std::set<std::string> notifying;
        int writesInFlight = 0;
        bool waitingForRoom = false;
    };

    std::optional<std::string> adapter() const;
    void busChanged(const BluezBus::Change& change);
    void refreshState();
    bool advertisesService(const std::string& path) const;
    Peripheral& peripheral(const PeripheralID& id);
    sdbus::IProxy& characteristicProxy(Peripheral& p, const std::string& path);
    void reportServices(const PeripheralID& id);
    template <typename F> void toManager(F f);
    template <typename F> void toPeripheral(const PeripheralID& id, F f);

    const std::shared_ptr<BluezBus> bus_;
    const std::string configuredAdapter_;
    uint64_t watch_ = 0;
    bool started_ = false;
    RadioState state_ = RadioState::unknown;
    std::weak_ptr<CentralManagerDelegate> manager_;
    std::unique_ptr<sdbus::IProxy> adapterProxy_;
    std::optional<BLEUUID> scanningFor_;
    std::map<PeripheralID, Peripheral> peripherals_;
};

} // namespace velto
