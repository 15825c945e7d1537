#pragma once

// The accepting end of the two-channel link: binds the control (TCP) and stream (UDP) channels, advertises
// the control port, gives every control connection a nonce and joins it with the stream connection that
// announces the same nonce.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "net/AsyncStream.h"
#include "net/ControlChannel.h"
#include "net/PendingLinks.h"
#include "net/ServiceAdvertiser.h"
#include "net/SocketTransport.h"
#include "net/StreamChannel.h"
#include "net/TLSParameters.h"
#include "net/VeltoAdvertisingListener.h"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto {

class SocketListener final : public VeltoAdvertisingListener,
                             public std::enable_shared_from_this<SocketListener> {
public:
    // Binds both channels (nothing is accepted before start()): "0.0.0.0" with TLS/DTLS for a network scope,
    // "127.0.0.1" plain for loopback only. `advertiser` may be null (nothing is advertised). `bindHost`
    // replaces the scope's host; tests keep secured listeners on loopback with it. Throws
    // NetError::listenerFailed.
    static std::shared_ptr<SocketListener> make(boost::asio::any_io_executor executor, uint16_t port,
                                                BindScope scope, bool allowPeerToPeer, SleepClock& clock,
                                                std::unique_ptr<ServiceAdvertiser> advertiser,
                                                std::optional<std::string> bindHost = std::nullopt);
    ~SocketListener() override;

    // The finished links. Ended by stop() and by the listener's release.
    const AsyncStream<std::shared_ptr<SocketTransport>>& links() const { return links_; }
    asio::awaitable<std::shared_ptr<Transport>> nextLink() override;

    std::optional<std::string> experimentHost() const override;
    void setExperimentHost(std::optional<std::string> host) override;
    std::optional<std::string> wiredHost() const override;
    void setWiredHost(std::optional<std::string> host) override;

    uint16_t controlPort() const override;
    uint16_t streamPort() const override;
    // The control channel's port as bound by make(), before start() too.
    uint16_t boundControlPort() const;
    const BindScope& scope() const { return scope_; }

    bool advertisementRegistered() const override;
    void setAdvertisementRegistrationChanged(std::function<void(bool)> callback) override;

    // Starts accepting on both channels; the ports are known afterwards. From then on half-open links expire
    // on a timer of their own, as do stream connections that do not announce themselves in time. Throws
    // NetError::listenerFailed once the listener has been stopped. A second call changes nothing.
    asio::awaitable<void> start() override;
    // Does nothing once the listener has been stopped.
    void advertise(std::string name, IdempotencyKey deviceID, MacAvailability availability,
                   LinkPreference linkPreference) override;
    void stopAdvertising() override;
    // Stops accepting, withdraws the advertisement and ends `links`. The control port is free when this
    // returns, and the service name too, so a listener built next can take both. Nobody would take what is
    // still waiting: half-open connections and links not yet taken are aborted, and links that pair later are
    // aborted as they are built. Links already taken keep working.
    void stop() override;
    // The stream channel takes them first, so that a phone whose control handshake passes finds its stream
    // key too. `scope()` stays the scope the listener was made with.
    void acceptKeys(const std::vector<LinkKey>& keys) override;

    // Uniform over 1 ... 2^64 - 1 from the system random generator.
    static uint64_t drawNonce();

    // Half-open links, for tests.
    const PendingLinks& pending() const { return pending_; }

private:
    SocketListener(boost::asio::any_io_executor strand, BindScope scope, SleepClock& clock,
                   std::unique_ptr<ServiceAdvertiser> advertiser, bool ipv4Only);

    void acceptControl(std::shared_ptr<ControlConnection> connection);
    void acceptStream(std::shared_ptr<StreamConnection> connection);
    static asio::awaitable<void> readAnnounce(std::weak_ptr<SocketListener> weak,
                                              std::shared_ptr<StreamConnection> connection, uint64_t id);
    void buildLink(std::shared_ptr<ControlConnection> control, std::shared_ptr<StreamConnection> stream);
    void abortLater(std::shared_ptr<SocketTransport> transport);
    static asio::awaitable<void> expireHalfOpen(std::weak_ptr<SocketListener> weak, SleepClock& clock);
    // The next instant a half-open link or an unannounced stream is due to expire.
    std::optional<SleepInstant> nextExpiry() const;
    void expireNow();

    const boost::asio::any_io_executor strand_;
    std::shared_ptr<ControlListener> controlListener_;
    std::shared_ptr<StreamListener> streamListener_;
    PendingLinks pending_;
    AsyncStream<std::shared_ptr<SocketTransport>> links_;
    const BindScope scope_;
    const std::unique_ptr<ServiceAdvertiser> advertiser_;
    const bool ipv4Only_;
    SleepClock& clock_;

    mutable std::mutex mutex_;
    std::optional<std::string> experimentHost_;
    std::optional<std::string> wiredHost_;
    uint16_t controlPort_ = 0;
    uint16_t streamPort_ = 0;
    bool registered_ = false;
    std::function<void(bool)> registrationChanged_;
    bool started_ = false;
    bool stopped_ = false;
    struct Announcing {
        std::weak_ptr<StreamConnection> connection;
        SleepInstant since;
    };
    // Stream connections whose announce has not arrived yet; cut off when they have waited as long as a
    // half-open link may, and when the listener stops.
    std::map<uint64_t, Announcing> announcing_;
    uint64_t nextAnnounce_ = 0;
    TaskHandle expiry_;
};

} // namespace velto
