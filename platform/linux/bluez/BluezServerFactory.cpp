#include "platform/linux/bluez/BluezServerFactory.h"

#include "net/VeltoLog.h"
#include "platform/linux/bluez/BluezPeripheralRadio.h"
#include "platform/linux/dbus/SystemBusWatch.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <utility>

namespace velto {

BluezServerFactory::BluezServerFactory(asio::any_io_executor executor, std::shared_ptr<SleepClock> clock,
                                       std::string busAddress)
    : executor_(std::move(executor))
    , clock_(std::move(clock))
    , busAddress_(std::move(busAddress))
    , busWatch_(SystemBusWatch::processWatch()) {
    // The listener runs on the watch's thread; the destructor's unlisten() waits for a run in progress.
    if (busWatch_)
        busListener_ = busWatch_->listen([this](SystemBusWatch::State state) {
            if (state == SystemBusWatch::State::up) busReturned();
        });
}

BluezServerFactory::~BluezServerFactory() {
    if (busListener_) busWatch_->unlisten(busListener_);
}

void BluezServerFactory::watchRenewal(std::function<void()> renew) {
    std::lock_guard lock(mutex_);
    renew_ = std::move(renew);
}

void BluezServerFactory::busReturned() {
    std::function<void()> renew;
    {
        std::lock_guard lock(mutex_);
        // Servers on a connection that still works, or no connection ever made: nothing to take up again.
        // A connection that could not be made again (the bus gone again at its return) is tried again.
        if (!hadBus_ || (bus_ && !bus_->broken())) return;
        renew = renew_;
    }
    // The next makeServer() opens the bus again.
    if (renew) renew();
}

BluetoothFactorySeam::Made BluezServerFactory::makeServer(IdempotencyKey deviceID, std::string displayName) {
    std::shared_ptr<BLEPeripheralFactory> servers;
    {
        std::lock_guard lock(mutex_);
        // A broken connection is never driven again: servers made on it would wait for BlueZ forever.
        if (!servers_ || bus_->broken()) {
            servers_.reset();
            // The old connection is let go on its own strand, where its objects live.
            if (auto old = std::exchange(bus_, nullptr)) {
                const auto strand = old->strand();
                asio::post(strand, [old = std::move(old)] {});
            }
            try {
                bus_ = BluezBus::open(executor_, busAddress_);
            } catch (const sdbus::Error& error) {
                VeltoLog::ble(
                    fmt::format("bluez: cannot reach the D-Bus system bus - {}", error.getMessage()));
                return BluetoothUnavailable{"the system bus cannot be reached"};
            }
            hadBus_ = true;
            servers_ = std::make_shared<BLEPeripheralFactory>(std::make_shared<BluezPeripheralRadio>(bus_),
                                                              executor_, clock_);
        }
        servers = servers_;
    }
    return servers->makeServer(deviceID, std::move(displayName));
}

} // namespace velto
