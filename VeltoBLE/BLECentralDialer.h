#pragma once

// The central (phone) role of the Bluetooth LE link. Given one desktop's device identifier, it scans for the
// service, connects to one peripheral at a time, walks the service, reads the identity value and accepts the
// peripheral only when it carries that identifier; then it subscribes to both channels and hands out a raw
// link whose reliable lane is acknowledged writes, one at a time, in chunks the peripheral takes, and whose
// unreliable lane is writes without response through a mailbox of 16. Refused or failed peripherals lead to
// a new scan; it never gives up on its own while the radio is usable, so its caller bounds it.
//
// All of its state lives on the radio's executor.

#include "VeltoBLE/BLEError.h"
#include "VeltoBLE/BLERawLink.h"
#include "VeltoBLE/CentralRadio.h"
#include "VeltoBLE/OutboundMailbox.h"
#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/runtime/CompletionOnce.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto {

class BLECentralDialer final : public CentralManagerDelegate,
                               public PeripheralDelegate,
                               public std::enable_shared_from_this<BLECentralDialer> {
    struct Token {};

public:
    // Receives every progress line; called on the radio's executor.
    using Log = std::function<void(std::string)>;

    static constexpr std::size_t mailboxCapacity = 16;
    static constexpr std::size_t minimumWriteLength = 20;
    // The write size assumed while no peripheral is chosen.
    static constexpr std::size_t writeLengthWithoutPeripheral = 180;
    static constexpr int64_t shedReportEvery = 200;

    // Touches no radio.
    static std::shared_ptr<BLECentralDialer> make(std::shared_ptr<CentralRadio> radio,
                                                  IdempotencyKey macDeviceID, Log log);
    BLECentralDialer(Token, std::shared_ptr<CentralRadio> radio, IdempotencyKey macDeviceID, Log log);

    // A raw link with both channels subscribed, from a new dialer.
    static asio::awaitable<std::shared_ptr<BLERawLink>> establish(std::shared_ptr<CentralRadio> radio,
                                                                  IdempotencyKey macDeviceID, Log log);
    // Waits for the link. Fails with BLEError bluetoothOff, notAuthorized or unsupported when the radio
    // refuses; when the waiting task is cancelled, everything is torn down and it fails with linkDied.
    asio::awaitable<std::shared_ptr<BLERawLink>> run();
    // Returns at once; tears down from any state, and a pending run() fails with BLEError linkDied.
    void cancel();

    // ---- Radio reports (on the radio's executor)
    void radioStateChanged(RadioState state) override;
    void didDiscover(const PeripheralID& peripheral) override;
    void didConnect(const PeripheralID& peripheral) override;
    void didFailToConnect(const PeripheralID& peripheral, std::optional<std::string> error) override;
    void didDisconnect(const PeripheralID& peripheral, std::optional<std::string> error) override;
    void servicesDiscovered(const PeripheralID& peripheral, std::vector<RemoteService> services) override;
    void characteristicsDiscovered(const PeripheralID& peripheral, const RemoteService& service,
                                   std::vector<RemoteCharacteristic> characteristics) override;
    void valueUpdated(const PeripheralID& peripheral, const RemoteCharacteristic& characteristic,
                      std::optional<std::vector<uint8_t>> value) override;
    void notificationStateUpdated(const PeripheralID& peripheral, const RemoteCharacteristic& characteristic,
                                  std::optional<std::string> error) override;
    void writeCompleted(const PeripheralID& peripheral, std::optional<std::string> error) override;
    void readyToSendWriteWithoutResponse(const PeripheralID& peripheral) override;

    // Read on the radio's executor.
    const OutboundMailbox& mailbox() const { return mailbox_; }
    const std::set<PeripheralID>& rejected() const { return rejected_; }

private:
    using Settle = CompletionOnce<std::shared_ptr<BLERawLink>>;
    using WriteWait = CompletionOnce<>;
    struct RunInitiation;
    struct WriteInitiation;

    // Admits one reliable send at a time, first come, first served.
    class SerialGate {
    public:
        asio::awaitable<void> acquire();
        void release();

    private:
        struct Initiation;
        std::mutex mutex_;
        bool busy_ = false;
        uint64_t nextWaiter_ = 0;
        std::map<uint64_t, CompletionOnce<>> waiters_;
    };

    void start(Settle settle);
    void scan();
    void fail(RadioState state);
    void dismiss(const PeripheralID& peripheral);
    void tearDown(BLEError error);
    void makeLink(const PeripheralID& peripheral);

    // The link's plumbing.
    static asio::awaitable<void> sendReliable(std::shared_ptr<BLECentralDialer> self,
                                              std::vector<uint8_t> bytes);
    static asio::awaitable<void> sendChunks(std::shared_ptr<BLECentralDialer> self,
                                            std::vector<uint8_t> bytes);
    static asio::awaitable<std::size_t> reliableWriteLength(std::shared_ptr<BLECentralDialer> self);
    asio::awaitable<void> writeChunk(std::vector<uint8_t> chunk);
    void sendUnreliable(std::vector<uint8_t> datagram);
    void drainUnreliable();
    void endLink();

    const std::shared_ptr<CentralRadio> radio_;
    const IdempotencyKey macDeviceID_;
    const Log log_;
    SerialGate reliableSerial_;

    // On the radio's executor.
    bool usingRadio_ = false;
    Settle settle_;
    std::optional<PeripheralID> candidate_;
    std::set<PeripheralID> rejected_;
    std::optional<RemoteCharacteristic> reliableCharacteristic_;
    std::optional<RemoteCharacteristic> unreliableCharacteristic_;
    std::set<BLEUUID> subscribed_;
    std::weak_ptr<BLERawLink> link_;
    OutboundMailbox mailbox_{mailboxCapacity};
    int64_t shedsReported_ = 0;
    WriteWait writeWaiter_;
    uint64_t writeWaiterID_ = 0;
    std::atomic<uint64_t> nextWrite_{1};
};

} // namespace velto
