#pragma once

// The hub's Bluetooth LE presence: its server runs exactly while Bluetooth is the chosen path and the
// listener runs, and its accept loop seals each raw link with the phone's key before handing it to the
// admission. Why Bluetooth LE cannot be served, when the server finds it so or no server can be made, goes
// into the hub log, and is kept for the panel while Bluetooth stays chosen and the listener runs. A server
// whose connection went with the system bus is made again when the factory says the bus is back.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "security/SymmetricKey.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velto {

class Transport;

class BluetoothPresence {
public:
    // How long a raw link has to prove itself.
    static constexpr Duration sealingLimit = std::chrono::seconds(8);

    struct Ports {
        std::shared_ptr<BluetoothFactorySeam> factory;
        std::shared_ptr<BluetoothAcceptorSeam> acceptor;
        // The identity the server publishes.
        IdempotencyKey deviceID;
        std::string displayName;
    };

    // What the presence needs of the hub; asked on the main executor only.
    class Context : public HubPartContext {
    public:
        virtual bool listening() const = 0;
        virtual bool bluetoothChosen() const = 0;
        // Starts the admission of a sealed link in a task of its own.
        virtual void admit(std::shared_ptr<Transport> link) = 0;
        // The phone's key, or the pairing key while a pairing secret is pending, or none.
        virtual asio::awaitable<std::optional<SymmetricKey>> keyFor(IdempotencyKey phone) = 0;
    };

    BluetoothPresence(Context& context, HubTasks tasks, Ports ports);

    // Starts the server when Bluetooth is chosen and the listener runs, stops it when Bluetooth is no longer
    // chosen.
    void update();
    void stop();

    const std::shared_ptr<BluetoothServerSeam>& server() const { return server_; }
    bool hasAcceptTask() const { return bool(acceptTask_); }
    // Why Bluetooth LE cannot be served: as the running server last said, or why no server could be made;
    // none while it can, or while Bluetooth is not chosen or the listener is stopped. Changes are told as
    // bluetoothUnavailable.
    const std::optional<std::string>& unavailable() const { return unavailable_; }

private:
    // The factory's servers can serve no more, and a new one can: the running one is replaced.
    void renew();
    void noteAvailability(const std::weak_ptr<BluetoothServerSeam>& from,
                          const std::optional<std::string>& unavailable);
    void tellUnavailable(const std::optional<std::string>& unavailable);
    void setUnavailable(std::optional<std::string> unavailable);
    static asio::awaitable<void> acceptLinks(std::weak_ptr<BluetoothPresence> weak,
                                             std::shared_ptr<BluetoothServerSeam> server,
                                             std::shared_ptr<BluetoothAcceptorSeam> acceptor,
                                             asio::any_io_executor main);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::shared_ptr<BluetoothServerSeam> server_;
    std::optional<TaskHandle> acceptTask_;
    bool watchingRenewal_ = false;
    // A renewal found the bus gone again: the next one makes a server although none runs.
    bool renewalPending_ = false;
    // Why Bluetooth LE could not be served, as last said in the hub log.
    std::optional<std::string> toldUnavailable_;
    std::optional<std::string> unavailable_;
};

} // namespace velto
