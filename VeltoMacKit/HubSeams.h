#pragma once

// What the hub needs of the layers that plug into it: the phone surfaces' publishers, the slider targets, the
// streaming-studio client, the usage ranking, the Bluetooth LE server, the phone log drain and the path
// experiment. Each is the smallest interface the hub calls; the real layers implement them.

#include "VeltoCore/IdempotencyKey.h"
#include "VeltoCore/Messages.h"
#include "VeltoCore/Transport.h"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto {

class VeltoServer;

// A publisher of one phone surface (context strip, deck or trackpad dock); kept and reused across sessions.
class PublisherSeam {
public:
    virtual ~PublisherSeam() = default;
    // Stops its poll timer; the publisher stays usable.
    virtual void sessionEnded() = 0;
    virtual void refresh() = 0;
};

class PublisherFactorySeam {
public:
    virtual ~PublisherFactorySeam() = default;
    // The context-strip publisher; it sends through the hub, which it holds weakly.
    virtual std::shared_ptr<PublisherSeam> makeStripPublisher(std::weak_ptr<VeltoServer> hub) = 0;
};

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
};

// The ranking of the apps the user switches to.
class UsageSeam {
public:
    virtual ~UsageSeam() = default;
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
};

class BluetoothFactorySeam {
public:
    virtual ~BluetoothFactorySeam() = default;
    // A server publishing this identity; not started.
    virtual std::shared_ptr<BluetoothServerSeam> makeServer(IdempotencyKey deviceID,
                                                            std::string displayName) = 0;
};

// The process-wide receiver of the phone's log lines.
class LogDrainSeam {
public:
    virtual ~LogDrainSeam() = default;
    // Starts receiving; does nothing while running; failures are the drain's own business.
    virtual void start() = 0;
    // Where the lines are written, as shown in the hub log ("~/..." form).
    virtual std::string logFileText() const = 0;
};

// The path experiment recorder, armed by its environment variable.
class ExperimentSeam {
public:
    virtual ~ExperimentSeam() = default;
    // Arms the recorder when asked for; reports whether one is recording.
    virtual bool isActive() = 0;
    // The numeric address of the wireless LAN interface, when it has one.
    virtual std::optional<std::string> lanIPv4() = 0;
};

} // namespace velto
