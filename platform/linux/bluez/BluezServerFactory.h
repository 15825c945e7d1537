#pragma once

// The hub's Bluetooth LE servers on the system's BlueZ. The system bus is opened when the first server is
// wanted, so a desktop that never chooses Bluetooth never talks to BlueZ, and opened again for the next
// server once its connection has broken.

#include "VeltoBLE/BLEPeripheralFactory.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/HubSeams.h"
#include "platform/linux/bluez/BluezBus.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace velto {

class BluezServerFactory final : public BluetoothFactorySeam {
public:
    // The radio works on `executor` (the network context) and times its centrals on `clock`. `busAddress`
    // empty means the system bus.
    BluezServerFactory(asio::any_io_executor executor, std::shared_ptr<SleepClock> clock,
                       std::string busAddress = {});

    // Unavailable, with a log line, when the bus cannot be reached.
    Made makeServer(IdempotencyKey deviceID, std::string displayName) override;

private:
    asio::any_io_executor executor_;
    std::shared_ptr<SleepClock> clock_;
    std::string busAddress_;
    std::mutex mutex_;
    std::shared_ptr<BluezBus> bus_;
    std::shared_ptr<BLEPeripheralFactory> servers_;
};

} // namespace velto
