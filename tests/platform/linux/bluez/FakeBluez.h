#pragma once

// A stand-in for bluetoothd on a private bus, owning the name org.bluez, for tests of the BlueZ radios.
//
// It exports two adapters: hci0, the desktop's, with GattManager1 and LEAdvertisingManager1, and hci1, the
// phone's. On hci0 it acts as BlueZ towards a registered GATT application: it reads the application's object
// tree, keeps its advertisement, and plays centrals that subscribe (AcquireNotify, or StartNotify when the
// characteristic does not offer it), write, read, read their notifications and are disconnected through
// Device1.Disconnect. On hci1 it offers one remote peripheral that mirrors the registered application
// through the air: a central radio on hci1 that connects, reads, subscribes and writes reaches the
// application as a central on hci0 would.
//
// Either of two BlueZ behaviours hands notifications over (NotifyModel). As BlueZ does, a subscription
// through the air succeeds for the phone whatever the application answers: the descriptor write is
// acknowledged before the application is asked.
//
// The fake runs its own connection and event-loop thread; its methods may be called from the test's thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velto::test {

class FakeBluez {
public:
    using Bytes = std::vector<uint8_t>;
    using Options = std::map<std::string, sdbus::Variant>;

    static constexpr const char* desktopAdapter = "/org/bluez/hci0";
    static constexpr const char* phoneAdapter = "/org/bluez/hci1";
    static constexpr uint16_t mtu = 185;

    struct Characteristic {
        std::string path;
        std::vector<std::string> flags;
        bool offersAcquireNotify = false;
    };
    struct Application {
        std::string owner;
        std::string path;
        // By UUID as the application spells it (lower case).
        std::map<std::string, Characteristic> characteristics;
        std::string serviceUUID;
    };
    struct Advertisement {
        std::string owner;
        std::string path;
        std::string type;
        std::vector<std::string> serviceUUIDs;
        std::string localName;
    };

    enum class NotifyModel {
        // AcquireNotify for every central that subscribes, a socket each (newer BlueZ).
        perCentral,
        // AcquireNotify once per characteristic, for its first subscriber. Later subscribers share that
        // socket
        // and never reach the application; the socket closes when the last of them leaves, and once the
        // application has closed it the next subscription asks again (BlueZ 5.66, Debian 12's).
        perCharacteristic,
        // StartNotify even where AcquireNotify is offered, as an older BlueZ that fell back would.
        signalled,
    };

    explicit FakeBluez(const std::string& busAddress, NotifyModel model = NotifyModel::perCentral);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // ---- hci0: the desktop's adapter
    void setPowered(bool powered);
    // Waits (bounded) for the application or advertisement to be registered; none when it was not.
    std::optional<Application> waitForApplication(std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::optional<Advertisement>
    waitForAdvertisement(std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::optional<Application> application() const;
    std::optional<Advertisement> advertisement() const;
    // How often an application, and an advertisement, was registered.
    int applicationRegistrations() const;
    int advertisementRegistrations() const;

    // A connected central on hci0; its device path.
    std::string addCentral(const std::string& address);
    // The central enables notifications; the error name, or none.
    std::optional<std::string> subscribe(const std::string& central, const std::string& uuid);
    // The central disables notifications (closes its notification socket).
    void unsubscribe(const std::string& central, const std::string& uuid);
    // A write with or without response; the error name, or none.
    std::optional<std::string> write(const std::string& central, const std::string& uuid, const Bytes& value,
                                     bool withResponse, std::optional<std::string> deviceOption = {});
    // The value read, or the error name.
    std::variant<Bytes, std::string> read(const std::string& central, const std::string& uuid,
                                          uint16_t offset = 0);
    // Up to `count` notifications, waiting (bounded) for them.
    std::vector<Bytes> notifications(const std::string& central, const std::string& uuid, std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The central drops off the radio.
    void disconnect(const std::string& central);
    bool connected(const std::string& central) const;
    // How often the application asked BlueZ to disconnect the central.
    int disconnectRequests(const std::string& central) const;

    // ---- hci1: the phone's adapter, and the desktop seen through the air
    // The desktop's device on hci1, seen when the phone scans; mirrors the application registered on hci0,
    // reaching it as the central `centralAddress` on hci0.
    std::string addPeripheral(const std::string& address, const std::string& name,
                              const std::string& centralAddress);
    // Whether hci1 is discovering, and with which service filter.
    bool phoneDiscovering() const;
    std::vector<std::string> phoneFilter() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velto::test
