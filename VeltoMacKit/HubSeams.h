#pragma once

// What the hub needs of the layers that plug into it: the phone surfaces' publishers, the slider targets, the
// streaming-studio client, the usage ranking, the Bluetooth LE server, the phone log drain and the path
// experiment. Each is the smallest interface the hub calls; the real layers implement them.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/GestureTypes.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#include "VeltoMacKit/deck/DeckLayout.h"
#include "input/InputInjector.h"
#include "net/LinkPath.h"
#include "security/SymmetricKey.h"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace velto {

class VeltoServer;

// The streaming studio's remote-control client.
class StudioSeam {
public:
    virtual ~StudioSeam() = default;
    // Called on the hub's executor when the current scene changes.
    virtual void setOnSceneChanged(std::function<void()> callback) = 0;
    virtual std::optional<std::string> currentScene() const = 0;
};

// The Mac-side targets of the phone's sliders.
class SliderSeam {
public:
    virtual ~SliderSeam() = default;
    virtual void apply(const SliderSetMessage& message) = 0;
    // The current values of the chosen columns, left then right.
    virtual asio::awaitable<SliderStateMessage> state(std::optional<SliderSetMessage::Kind> left,
                                                      std::optional<SliderSetMessage::Kind> right) = 0;
};

// A running Bluetooth LE server: the links of subscribed phones, unsealed.
class BluetoothServerSeam {
public:
    virtual ~BluetoothServerSeam() = default;
    virtual void start() = 0;
    // Returns at once; ends every central's link.
    virtual void stop() = 0;
    // The next raw link, or null once the server has stopped. Waiting can be cancelled.
    virtual asio::awaitable<std::shared_ptr<Transport>> nextLink() = 0;
    // Called, from any thread, with the reason when Bluetooth LE becomes impossible to serve ("BlueZ is not
    // running"), and with none when it becomes possible again. Set before start().
    virtual void watchAvailability(std::function<void(std::optional<std::string> unavailable)> report) {
        (void)report;
    }
};

// Seals a raw Bluetooth LE link: the accepting side of the sealed-link handshake within `timeout`. On any
// failure the raw link has been aborted before the error is thrown.
class BluetoothAcceptorSeam {
public:
    using KeyLookup = std::function<asio::awaitable<std::optional<SymmetricKey>>(IdempotencyKey)>;
    virtual ~BluetoothAcceptorSeam() = default;
    virtual asio::awaitable<std::shared_ptr<Transport>> secure(std::shared_ptr<Transport> raw,
                                                               KeyLookup keyFor, Duration timeout) = 0;
};

// Why no Bluetooth LE server can be made here, in the words a server's availability report uses ("the
// system bus cannot be reached").
struct BluetoothUnavailable {
    std::string reason;
    bool operator==(const BluetoothUnavailable&) const = default;
};

class BluetoothFactorySeam {
public:
    using Made = std::variant<std::shared_ptr<BluetoothServerSeam>, BluetoothUnavailable>;
    virtual ~BluetoothFactorySeam() = default;
    // A server publishing this identity, not started; or why there can be none.
    virtual Made makeServer(IdempotencyKey deviceID, std::string displayName) = 0;
    // `renew` is called, from any thread, when the servers made so far can serve no more but a new one can:
    // the connection they ran on went with the system bus, and the bus is back. Set once, before the first
    // server is made.
    virtual void watchRenewal(std::function<void()> renew) { (void)renew; }
};

// The process-wide receiver of the phone's log lines.
class LogDrainSeam {
public:
    virtual ~LogDrainSeam() = default;
    // Starts receiving; does nothing while running; failures are the drain's own business.
    virtual void start() = 0;
    // Where the lines are written, as shown in the hub log ("~/..." form).
    virtual std::string logFileText() const = 0;
    // Why the drain keeps no lines since its last start, in the words of the hub log; none while it keeps
    // them.
    virtual std::optional<std::string> problem() const { return std::nullopt; }
    // The path of the live session's link, none without one: besides loopback only its phone may write.
    virtual void setLivePhone(const std::optional<LinkPath>& path) = 0;
};

// The path experiment recorder, armed by its environment variable.
class ExperimentSeam {
public:
    virtual ~ExperimentSeam() = default;
    // Arms the recorder when asked for; reports whether one is recording.
    virtual bool isActive() = 0;
    // The numeric address of the wireless LAN interface, when it has one.
    virtual std::optional<std::string> lanIPv4() = 0;
    // One row of stream A for a packet of the live link that has just arrived, stamped on the experiment's
    // own time base. Called on the pump's thread while the recorder is active.
    virtual void recordArrival(uint32_t sequence, uint8_t type, uint64_t sendTimestamp) = 0;
};

} // namespace velto
