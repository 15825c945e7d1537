#pragma once

// What the central dialer needs of the Bluetooth radio in the central role: scan for the service, connect
// to a peripheral, walk its service, read, subscribe and write. One radio serves the whole process; it calls
// and is called only on its own serial executor. The BlueZ backend lives in platform/linux/bluez; tests use
// a fake.

#include "VeltoBLE/BLEService.h"
#include "VeltoBLE/PeripheralRadio.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// The radio's name for a peripheral (BlueZ: the device's object path).
using PeripheralID = std::string;

struct RemoteService {
    // The radio's handle of the service (BlueZ: its object path).
    std::string handle;
    BLEUUID uuid;
    bool operator==(const RemoteService&) const = default;
};

struct RemoteCharacteristic {
    std::string handle;
    BLEUUID uuid;
    bool operator==(const RemoteCharacteristic&) const = default;
};

enum class GattWriteType : uint8_t { withResponse = 0, withoutResponse = 1 };

// Reports about the radio and its scans and connections, to the newest user of the radio.
class CentralManagerDelegate {
public:
    virtual ~CentralManagerDelegate() = default;
    virtual void radioStateChanged(RadioState state) = 0;
    virtual void didDiscover(const PeripheralID& peripheral) = 0;
    virtual void didConnect(const PeripheralID& peripheral) = 0;
    // The platform's description of the failure, when it gives one.
    virtual void didFailToConnect(const PeripheralID& peripheral, std::optional<std::string> error) = 0;
    virtual void didDisconnect(const PeripheralID& peripheral, std::optional<std::string> error) = 0;
};

// Reports about one peripheral, to whoever chose it.
class PeripheralDelegate {
public:
    virtual ~PeripheralDelegate() = default;
    virtual void servicesDiscovered(const PeripheralID& peripheral, std::vector<RemoteService> services) = 0;
    virtual void characteristicsDiscovered(const PeripheralID& peripheral, const RemoteService& service,
                                           std::vector<RemoteCharacteristic> characteristics) = 0;
    // A read's result or a notification.
    virtual void valueUpdated(const PeripheralID& peripheral, const RemoteCharacteristic& characteristic,
                              std::optional<std::vector<uint8_t>> value) = 0;
    virtual void notificationStateUpdated(const PeripheralID& peripheral,
                                          const RemoteCharacteristic& characteristic,
                                          std::optional<std::string> error) = 0;
    // The response to a write with response.
    virtual void writeCompleted(const PeripheralID& peripheral, std::optional<std::string> error) = 0;
    virtual void readyToSendWriteWithoutResponse(const PeripheralID& peripheral) = 0;
};

class CentralRadio {
public:
    virtual ~CentralRadio() = default;

    // Where every call is made and every report arrives.
    virtual const asio::any_io_executor& executor() const = 0;
    // Whether start() has run; the first state report follows start().
    virtual bool hasStarted() const = 0;
    virtual void start() = 0;
    virtual RadioState state() const = 0;
    virtual void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) = 0;

    virtual void scanForPeripherals(const BLEUUID& service) = 0;
    virtual void stopScan() = 0;
    virtual void connect(const PeripheralID& peripheral) = 0;
    virtual void cancelConnection(const PeripheralID& peripheral) = 0;

    virtual void setPeripheralDelegate(const PeripheralID& peripheral,
                                       std::weak_ptr<PeripheralDelegate> delegate) = 0;
    // The peripheral's advertised name, when it has one.
    virtual std::optional<std::string> name(const PeripheralID& peripheral) const = 0;
    virtual void discoverServices(const PeripheralID& peripheral, std::vector<BLEUUID> services) = 0;
    virtual void discoverCharacteristics(const PeripheralID& peripheral, const RemoteService& service,
                                         std::vector<BLEUUID> characteristics) = 0;
    virtual void readValue(const PeripheralID& peripheral, const RemoteCharacteristic& characteristic) = 0;
    virtual void setNotifyValue(const PeripheralID& peripheral, bool enabled,
                                const RemoteCharacteristic& characteristic) = 0;
    virtual void writeValue(const PeripheralID& peripheral, std::vector<uint8_t> value,
                            const RemoteCharacteristic& characteristic, GattWriteType type) = 0;
    virtual std::size_t maximumWriteValueLength(const PeripheralID& peripheral, GattWriteType type) const = 0;
    virtual bool canSendWriteWithoutResponse(const PeripheralID& peripheral) const = 0;
};

} // namespace velto
