#pragma once

// Makes the hub's Bluetooth LE servers: GATT servers over one radio, their state on the given executor.

#include "VeltoBLE/PeripheralRadio.h"
#include "VeltoMacKit/HubSeams.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace velto {

class BLEPeripheralFactory final : public BluetoothFactorySeam {
public:
    BLEPeripheralFactory(std::shared_ptr<PeripheralRadio> radio, asio::any_io_executor executor);

    // None, with a log line, when the identity value would not fit its attribute (a display name of more
    // than 495 bytes).
    std::shared_ptr<BluetoothServerSeam> makeServer(IdempotencyKey deviceID,
                                                    std::string displayName) override;

private:
    std::shared_ptr<PeripheralRadio> radio_;
    asio::any_io_executor executor_;
};

} // namespace velto
