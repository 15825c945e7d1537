#pragma once

// The desktop's GATT server: publishes the service, advertises it, keeps one session per subscribed central
// and turns every central subscribed to both channel characteristics into a raw link, handed out on
// nextLink(). Writes go into the link's lanes; the link's outbound traffic goes out as notifications paced
// to the radio: reliable bytes in chunks that wait for room, unreliable datagrams through a mailbox of 16
// that drops the oldest. It neither authenticates nor seals: the sealed-link handshake above decides.
//
// The radio may serve only one central at a time (BlueZ notifies every subscriber alike), so a central holds
// it only while it is on its way to a link or has one: a central that has not subscribed to both channels
// within subscriptionLimit, and one whose link this side ended (it failed to seal, was not admitted, or its
// session is over), is sent away through the radio.
//
// Every piece of state lives on one strand, which is also where the radio reports.

#include "VeltoBLE/BLEIdentity.h"
#include "VeltoBLE/BLERawLink.h"
#include "VeltoBLE/OutboundMailbox.h"
#include "VeltoBLE/PeripheralRadio.h"
#include "VeltoCore/runtime/CompletionOnce.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/HubSeams.h"
#include "net/AsyncStream.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class BLEPeripheralServer final : public BluetoothServerSeam,
                                  public std::enable_shared_from_this<BLEPeripheralServer> {
    struct Token {};

public:
    static constexpr std::size_t mailboxCapacity = 16;
    static constexpr std::size_t minimumNotificationLength = 20;
    // Every link this server makes names its peer so.
    static constexpr std::string_view peerName = "iPhone";
    // How long a central that subscribed to one channel has to subscribe to the other.
    static constexpr Duration subscriptionLimit = std::chrono::seconds(8);

    // Touches no radio. Throws BLEIdentity::TooLong when the identity value would not fit its attribute.
    static std::shared_ptr<BLEPeripheralServer> make(BLEIdentity identity,
                                                     std::shared_ptr<PeripheralRadio> radio,
                                                     asio::any_io_executor executor,
                                                     std::shared_ptr<SleepClock> clock);
    BLEPeripheralServer(Token, BLEIdentity identity, std::vector<uint8_t> identityValue,
                        std::shared_ptr<PeripheralRadio> radio, asio::any_io_executor executor,
                        std::shared_ptr<SleepClock> clock);
    ~BLEPeripheralServer() override;

    // Both return at once; the work runs on the server's strand. stop() withdraws the service and the
    // advertisement and ends every central's link, but keeps the radio's manager for a later start().
    void start() override;
    void stop() override;
    // The next link of a central subscribed to both channels. The stream does not end on stop().
    asio::awaitable<std::shared_ptr<Transport>> nextLink() override;
    void watchAvailability(std::function<void(std::optional<std::string> unavailable)> report) override;

    const BLEIdentity& identity() const { return identity_; }
    const asio::any_io_executor& strand() const { return strand_; }

    // A central's session as it stands; read on the strand.
    struct SessionView {
        std::set<BLEUUID> subscribed;
        bool hasLink = false;
        OutboundMailbox mailbox{mailboxCapacity};
        std::size_t waitingSenders = 0;
    };
    std::optional<SessionView> session(const CentralID& central) const;

private:
    class Reports;
    struct CentralSession;
    struct ReliableSend;
    struct StepInitiation;
    using StepWait = CompletionOnce<bool>;

    // Radio reports, on the strand.
    void radioStateChanged(RadioState state);
    void radioUnavailable(const std::string& reason);
    void serviceAdded(const std::optional<std::string>& error);
    void advertisingStarted(const std::optional<std::string>& error);
    void centralSubscribed(const GattCentral& central, const BLEUUID& characteristic);
    void centralUnsubscribed(const GattCentral& central, const BLEUUID& characteristic);
    void writesReceived(std::vector<GattWriteRequest> batch, GattWriteAnswer answer);
    void readyToUpdateSubscribers();

    void makeManager();
    void publish();
    void rebuild();
    void endAllSessions();
    static void endSession(CentralSession& session);
    // Forgets the session and has the radio let its central go.
    void sendAway(const std::shared_ptr<CentralSession>& session);
    void watchSubscriptions(const std::shared_ptr<CentralSession>& session);
    // The session still stored for its central, when `weak` is it.
    std::shared_ptr<CentralSession> current(const std::weak_ptr<CentralSession>& weak) const;
    std::shared_ptr<BLERawLink> makeLink(const std::shared_ptr<CentralSession>& session);
    void drain(CentralSession& session);

    // The link's plumbing, each bound to the session that made the link.
    static asio::awaitable<void> notifyReliable(std::weak_ptr<BLEPeripheralServer> weak,
                                                std::weak_ptr<CentralSession> session,
                                                std::vector<uint8_t> bytes);
    asio::awaitable<bool> reliableStep(std::shared_ptr<ReliableSend> send);
    void runReliableStep(ReliableSend& send, uint64_t waiterID, StepWait done);
    void cancelWaiter(const ReliableSend& send, uint64_t waiterID);
    void sendUnreliable(const std::weak_ptr<CentralSession>& weak, std::vector<uint8_t> bytes);
    void endLink(const std::weak_ptr<CentralSession>& weak);

    const BLEIdentity identity_;
    const std::vector<uint8_t> identityValue_;
    const std::shared_ptr<PeripheralRadio> radio_;
    const asio::any_io_executor strand_;
    const std::shared_ptr<SleepClock> clock_;
    AsyncStream<std::shared_ptr<BLERawLink>> links_;
    std::atomic<uint64_t> nextWaiter_{1};

    // On the strand.
    std::shared_ptr<PeripheralManager> manager_;
    std::shared_ptr<Reports> reports_;
    bool wantAdvertising_ = false;
    bool hasBeenPoweredOn_ = false;
    std::optional<BLEUUID> reliableCharacteristic_;
    std::optional<BLEUUID> unreliableCharacteristic_;
    std::map<CentralID, std::shared_ptr<CentralSession>> sessions_;
    std::function<void(std::optional<std::string>)> reportAvailability_;
    // What it was last told.
    std::optional<std::string> unavailable_;
};

} // namespace velto
