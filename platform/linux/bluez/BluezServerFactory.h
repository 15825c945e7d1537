#pragma once

// The hub's Bluetooth LE servers on the system's BlueZ. The system bus is opened when the first server is
// wanted, so a desktop that never chooses Bluetooth never talks to BlueZ.

#include "VeltoBLE/BLEPeripheralFactory.h"
#include "VeltoMacKit/HubSeams.h"
#include "platform/linux/bluez/BluezBus.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

namespace velto {

class BluezServerFactory final : public BluetoothFactorySeam {
public:
    // The radio works on `executor` (the network context). `busAddress` empty means the system bus.
    explicit BluezServerFactory(asio::any_io_executor executor, std::string busAddress = {});

    // None, with a log line, when the bus cannot be reached.
    std::shared_ptr<BluetoothServerSeam> makeServer(IdempotencyKey deviceID,
                                                    std::string displayName) override;

private:
    asio::any_io_executor executor_;
    std::string busAddress_;
    std::mutex mutex_;
    std::shared_ptr<BLEPeripheralFactory> servers_;
};

} // namespace velto
