#pragma once

// What the desktop's GATT server needs of the Bluetooth radio in the peripheral role: publish one service,
// advertise it, notify one central at a time, send a central away, and tell the server about subscriptions,
// writes, room for more notifications and the radio's power. The BlueZ backend lives in
// platform/linux/bluez; tests use a fake.

#include "VeltoBLE/BLEService.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velto {

namespace asio = boost::asio;

// The radio's state, with the raw values the logs show.
enum class RadioState : uint8_t {
    unknown = 0,
    resetting = 1,
    unsupported = 2,
    unauthorized = 3,
    poweredOff = 4,
    poweredOn = 5,
};

// Characteristic properties and attribute permissions, as bits.
namespace GattProperty {
inline constexpr uint8_t read = 0x02;
inline constexpr uint8_t writeWithoutResponse = 0x04;
inline constexpr uint8_t write = 0x08;
inline constexpr uint8_t notify = 0x10;
} // namespace GattProperty
namespace GattPermission {
inline constexpr uint8_t readable = 0x01;
inline constexpr uint8_t writeable = 0x02;
} // namespace GattPermission

struct GattCharacteristicSpec {
    BLEUUID uuid;
    uint8_t properties = 0;
    uint8_t permissions = 0;
    // A fixed value the radio answers reads from; none when every access is handled live.
    std::optional<std::vector<uint8_t>> value;
    bool operator==(const GattCharacteristicSpec&) const = default;
};

struct GattServiceSpec {
    BLEUUID uuid;
    bool primary = true;
    std::vector<GattCharacteristicSpec> characteristics;
    bool operator==(const GattServiceSpec&) const = default;
};

struct AdvertisementSpec {
    std::vector<BLEUUID> serviceUUIDs;
    std::string localName;
    bool operator==(const AdvertisementSpec&) const = default;
};

// The radio's name for a connected central (BlueZ: the device's object path).
using CentralID = std::string;

struct GattCentral {
    CentralID identifier;
    // The largest notification this central takes.
    std::size_t maximumUpdateValueLength = 20;
    bool operator==(const GattCentral&) const = default;
};

struct GattWriteRequest {
    GattCentral central;
    BLEUUID characteristic;
    std::optional<std::vector<uint8_t>> value;
    bool operator==(const GattWriteRequest&) const = default;
};

// What became of one notification.
enum class NotifyOutcome : uint8_t {
    taken,
    // No room now; readyToUpdateSubscribers() follows.
    noRoom,
    // It cannot reach that central any more (its subscription or its channel is gone).
    failed,
};

// Results of the attribute protocol a write may be answered with.
enum class ATTResult : uint8_t { success = 0x00, writeNotPermitted = 0x03, unlikelyError = 0x0E };

// The one answer a batch of writes gets: a result, or none for writes that expect no response. Only the
// first answer counts. Dropped unanswered it answers unlikelyError, so no central waits for an answer that
// never comes.
class GattWriteAnswer {
public:
    using Respond = std::function<void(std::optional<ATTResult>)>;

    GattWriteAnswer() = default;
    explicit GattWriteAnswer(Respond respond)
        : respond_(std::move(respond)) {}
    GattWriteAnswer(GattWriteAnswer&& other) noexcept
        : respond_(std::exchange(other.respond_, nullptr)) {}
    GattWriteAnswer& operator=(GattWriteAnswer&& other) noexcept {
        if (this != &other) {
            answer(ATTResult::unlikelyError);
            respond_ = std::exchange(other.respond_, nullptr);
        }
        return *this;
    }
    GattWriteAnswer(const GattWriteAnswer&) = delete;
    GattWriteAnswer& operator=(const GattWriteAnswer&) = delete;
    ~GattWriteAnswer() { answer(ATTResult::unlikelyError); }

    void answer(ATTResult result) { finish(result); }
    // For writes without response: nothing goes back to the central.
    void dismiss() { finish(std::nullopt); }

private:
    void finish(std::optional<ATTResult> result) {
        if (auto respond = std::exchange(respond_, nullptr)) respond(result);
    }
    Respond respond_;
};

// What a manager reports, on the executor it was made with, in the order things happened.
class PeripheralRadioDelegate {
public:
    virtual ~PeripheralRadioDelegate() = default;
    virtual void radioStateChanged(RadioState state) = 0;
    // Bluetooth LE cannot be served here, and why ("BlueZ is not running"); told once each time it becomes
    // so, before the state report that says unsupported.
    virtual void radioUnavailable(std::string reason) = 0;
    // The outcome of addService(): none, or the platform's description of the failure.
    virtual void serviceAdded(std::optional<std::string> error) = 0;
    virtual void advertisingStarted(std::optional<std::string> error) = 0;
    virtual void centralSubscribed(const GattCentral& central, const BLEUUID& characteristic) = 0;
    virtual void centralUnsubscribed(const GattCentral& central, const BLEUUID& characteristic) = 0;
    // One delivery of writes, answered once through `answer`.
    virtual void writesReceived(std::vector<GattWriteRequest> batch, GattWriteAnswer answer) = 0;
    // There is room again for notifications the radio refused.
    virtual void readyToUpdateSubscribers() = 0;
};

// One peripheral session with the radio. Called only on the executor it reports on.
class PeripheralManager {
public:
    virtual ~PeripheralManager() = default;
    virtual RadioState state() const = 0;
    virtual void addService(GattServiceSpec service) = 0;
    virtual void removeAllServices() = 0;
    virtual void startAdvertising(AdvertisementSpec advertisement) = 0;
    virtual void stopAdvertising() = 0;
    // Notifies one central.
    virtual NotifyOutcome updateValue(std::span<const uint8_t> value, const BLEUUID& characteristic,
                                      const CentralID& central) = 0;
    // The central is not to be served: the radio lets go of it and drops its connection, so that a central
    // which cannot or may not use the service does not keep another out.
    virtual void dismiss(const CentralID& central) = 0;
    // No report reaches the delegate after this.
    virtual void detach() = 0;
};

class PeripheralRadio {
public:
    virtual ~PeripheralRadio() = default;
    // A new manager that reports to `delegate` on `executor` (a serial one); its first state report follows.
    virtual std::shared_ptr<PeripheralManager> makeManager(std::weak_ptr<PeripheralRadioDelegate> delegate,
                                                           asio::any_io_executor executor) = 0;
};

} // namespace velto
