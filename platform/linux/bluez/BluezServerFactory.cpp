#include "platform/linux/bluez/BluezServerFactory.h"

#include "net/VeltoLog.h"
#include "platform/linux/bluez/BluezPeripheralRadio.h"

#include <fmt/format.h>

namespace velto {

BluezServerFactory::BluezServerFactory(asio::any_io_executor executor, std::string busAddress)
    : executor_(std::move(executor))
    , busAddress_(std::move(busAddress)) {}

std::shared_ptr<BluetoothServerSeam> BluezServerFactory::makeServer(IdempotencyKey deviceID,
                                                                    std::string displayName) {
    std::shared_ptr<BLEPeripheralFactory> servers;
    {
        std::lock_guard lock(mutex_);
        if (!servers_) {
            try {
                auto bus = BluezBus::open(executor_, busAddress_);
                servers_ = std::make_shared<BLEPeripheralFactory>(
                    std::make_shared<BluezPeripheralRadio>(std::move(bus)), executor_);
            } catch (const sdbus::Error& error) {
                VeltoLog::ble(
                    fmt::format("bluez: cannot reach the D-Bus system bus - {}", error.getMessage()));
                return nullptr;
            }
        }
        servers = servers_;
    }
    return servers->makeServer(deviceID, std::move(displayName));
}

} // namespace velto
