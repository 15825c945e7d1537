#pragma once

// The peripheral radio on BlueZ: our GATT application (an object tree with an object manager, the service
// and its characteristics) registered with GattManager1, an advertisement registered with
// LEAdvertisingManager1, notifications through AcquireNotify sockets (or PropertiesChanged on Value when
// BlueZ falls back to StartNotify), writes through WriteValue, and the adapter's Powered property as the
// radio's state.
//
// BlueZ sends a notification to every central subscribed to the characteristic; it cannot notify one
// central alone. So one subscribed central is served at a time: another central's subscription and writes
// are refused until the served one has gone, or has been sent away (dismiss(): its sockets closed and the
// device disconnected through Device1.Disconnect). BlueZ 5.66 asks for one notification socket per
// characteristic, for its first subscriber, and shares it with every later one, whose subscription never
// reaches us; those centrals get the served one's notifications.

#include "VeltoBLE/PeripheralRadio.h"
#include "platform/linux/bluez/BluezBus.h"

#include <memory>
#include <string>

namespace velto {

class BluezPeripheralRadio final : public PeripheralRadio {
public:
    // The room a notification socket has before the radio reports none: a few notifications, so that
    // unreliable datagrams wait in the mailbox (where the newest win) rather than in the socket.
    static constexpr int notifySendBuffer = 8192;

    // `adapter` is the adapter's object path ("/org/bluez/hci0"); empty takes the first that can publish
    // and advertise.
    explicit BluezPeripheralRadio(std::shared_ptr<BluezBus> bus, std::string adapter = {});

    std::shared_ptr<PeripheralManager> makeManager(std::weak_ptr<PeripheralRadioDelegate> delegate,
                                                   asio::any_io_executor executor) override;

private:
    std::shared_ptr<BluezBus> bus_;
    std::string adapter_;
};

} // namespace velto
