#pragma once

// The hub's Bluetooth LE servers on the system's BlueZ. The system bus is opened when the first server is
// wanted, so a desktop that never chooses Bluetooth never talks to BlueZ, and opened again for the next
// server once its connection has broken. When the process's system bus watch says the bus is back after the
// connection broke with it, whoever watches renewal is told to make its server again.

#include "VeltoBLE/BLEPeripheralFactory.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/HubSeams.h"
#include "platform/linux/bluez/BluezBus.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velto {

class SystemBusWatch;

class BluezServerFactory final : public BluetoothFactorySeam {
public:
    // The radio works on `executor` (the network context) and times its centrals on `clock`. `busAddress`
    // empty means the system bus.
    BluezServerFactory(asio::any_io_executor executor, std::shared_ptr<SleepClock> clock,
                       std::string busAddress = {});
    // Stops listening to the system bus watch (waiting for a call in progress); never from a renewal.
    ~BluezServerFactory() override;
    BluezServerFactory(const BluezServerFactory&) = delete;
    BluezServerFactory& operator=(const BluezServerFactory&) = delete;

    // Unavailable, with a log line, when the bus cannot be reached.
    Made makeServer(IdempotencyKey deviceID, std::string displayName) override;
    void watchRenewal(std::function<void()> renew) override;

private:
    // On the watch's thread: the bus is back.
    void busReturned();

    asio::any_io_executor executor_;
    std::shared_ptr<SleepClock> clock_;
    std::string busAddress_;
    std::mutex mutex_;
    std::shared_ptr<BluezBus> bus_;
    std::shared_ptr<BLEPeripheralFactory> servers_;
    // A connection to the bus was made once.
    bool hadBus_ = false;
    std::function<void()> renew_;
    // The process's watch of the system bus, when there is one.
    const std::shared_ptr<SystemBusWatch> busWatch_;
    uint64_t busListener_ = 0;
};

} // namespace velto
