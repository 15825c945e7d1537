#pragma once

// Makes the hub's Bluetooth LE servers: GATT servers over one radio, their state on the given executor, their
// time limits on the given clock.

#include "VeltoBLE/PeripheralRadio.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/HubSeams.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace velto {

class BLEPeripheralFactory final : public BluetoothFactorySeam {
public:
    BLEPeripheralFactory(std::shared_ptr<PeripheralRadio> radio, asio::any_io_executor executor,
                         std::shared_ptr<SleepClock> clock);

    // Unavailable, with a log line, when the identity value would not fit its attribute (a display name of
    // more than 495 bytes).
    Made makeServer(IdempotencyKey deviceID, std::string displayName) override;

private:
    std::shared_ptr<PeripheralRadio> radio_;
    asio::any_io_executor executor_;
    std::shared_ptr<SleepClock> clock_;
};

} // namespace velto
