/*
 * Builds a GATT server for a device ID and display name, passing on the shared radio, executor and
 * clock, and turns an identity too long for its attribute into an unavailable result with a log
 * line.
 */
#include "VeltoBLE/BLEPeripheralFactory.h"

#include "VeltoBLE/BLEPeripheralServer.h"
#include "net/VeltoLog.h"

#include <fmt/format.h>

namespace velto {

BLEPeripheralFactory::BLEPeripheralFactory(std::shared_ptr<PeripheralRadio> radio,
                                           asio::any_io_executor executor, std::shared_ptr<SleepClock> clock)
    : radio_(std::move(radio))
    , executor_(std::move(executor))
    , clock_(std::move(clock)) {}

BluetoothFactorySeam::Made BLEPeripheralFactory::makeServer(IdempotencyKey deviceID,
                                                            std::string displayName) {
    try {
        // make() encodes the identity, which is the step that can throw TooLong, so the call has
        // to stay inside the try block.
        return BLEPeripheralServer::make(BLEIdentity{deviceID, std::move(displayName)}, radio_, executor_,
                                         clock_);
    } catch (const BLEIdentity::TooLong& tooLong) {
        VeltoLog::ble(
            fmt::format("peripheral: the identity value would be {} bytes, above the {}-byte attribute "
                        "limit - not serving",
                        tooLong.length(), BLESpec::maximumAttributeLength));
        return BluetoothUnavailable{"this computer's name is too long to advertise"};
    }
}

} // namespace velto
