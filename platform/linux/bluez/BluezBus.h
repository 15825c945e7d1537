#pragma once

// One D-Bus connection to BlueZ, driven by Asio on a strand of its own. Every sdbus object and proxy made on
// it is created, called and destroyed on that strand, and its incoming calls and signals are handled there,
// so the connection is only ever touched by one thread at a time. It also keeps a copy of what org.bluez
// exports (adapters, devices, remote services and characteristics), updated from BlueZ's signals.

#include "VeltoBLE/BLEService.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

namespace asio = boost::asio;

class BluezBus : public std::enable_shared_from_this<BluezBus> {
    struct Token {};

public:
    using Properties = std::map<std::string, sdbus::Variant>;
    using Interfaces = std::map<std::string, Properties>;
    using Objects = std::map<std::string, Interfaces>;

    static constexpr const char* service = "org.bluez";
    static constexpr const char* adapterInterface = "org.bluez.Adapter1";
    static constexpr const char* deviceInterface = "org.bluez.Device1";
    static constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
    static constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
    static constexpr const char* gattServiceInterface = "org.bluez.GattService1";
    static constexpr const char* gattCharacteristicInterface = "org.bluez.GattCharacteristic1";
    static constexpr const char* advertisementInterface = "org.bluez.LEAdvertisement1";
    static constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
    static constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

    // What changed in the copy of BlueZ's objects.
    struct Change {
        enum class Kind { loaded, added, removed, properties, lost };
        Kind kind = Kind::loaded;
        std::string path;
        std::string interface;
        std::vector<std::string> names;
    };
    using Watcher = std::function<void(const Change&)>;

    // The system bus, or the bus at `address` ("unix:path=..."). Throws sdbus::Error when it cannot connect.
    static std::shared_ptr<BluezBus> open(asio::any_io_executor executor, const std::string& address = {});
    BluezBus(Token, asio::any_io_executor executor, std::unique_ptr<sdbus::IConnection> connection);
    ~BluezBus();
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    const asio::any_io_executor& strand() const { return strand_; }
    // Runs `f` on the strand, then lets the connection do what `f` asked of it.
    template <typename F> void post(F f) {
        asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable {
            self->guard(f);
            self->pump();
        });
    }
    // Runs `f`; a D-Bus failure in it (a connection that broke, a malformed message) is logged, not thrown
    // into the strand's executor.
    template <typename F> void guard(F&& f) noexcept {
        try {
            f();
        } catch (const sdbus::Error& error) {
            logFailure(error);
        }
    }
    // After calls made on the strand outside post(): lets the connection send and re-arm its waits.
    void schedulePump();

    // ---- On the strand
    sdbus::IConnection& connection() { return *connection_; }
    std::unique_ptr<sdbus::IProxy> proxy(const std::string& path);
    // Whether org.bluez runs, and its copy of objects has been loaded.
    bool bluezPresent() const { return bool(owner_); }
    // The connection failed and is never driven again; a new BluezBus is needed. Any thread may ask.
    bool broken() const { return broken_; }
    bool loaded() const { return loaded_; }
    const Objects& objects() const { return objects_; }
    const Properties* properties(const std::string& path, const std::string& interface) const;
    // The value of one property, when present and of type T.
    template <typename T>
    std::optional<T> property(const std::string& path, const std::string& interface,
                              const std::string& name) const {
        const auto* props = properties(path, interface);
        if (!props) return std::nullopt;
        const auto it = props->find(name);
        if (it == props->end() || !it->second.template containsValueOfType<T>()) return std::nullopt;
        return it->second.template get<T>();
    }
    uint64_t watch(Watcher watcher);
    void unwatch(uint64_t id);

private:
    static void logFailure(const sdbus::Error& error);
    void start();
    void pump();
    void armWaits();
    void load();
    void tell(const Change& change);
    void ownerChanged(sdbus::Message& message);
    // BlueZ's name was let go: its loss is told once the bus confirms it.
    void confirmBluezLeft();
    void interfacesAdded(sdbus::Message& message);
    void interfacesRemoved(sdbus::Message& message);
    void propertiesChanged(sdbus::Message& message);

    const asio::any_io_executor strand_;
    std::unique_ptr<sdbus::IConnection> connection_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
    bool readArmed_ = false;
    bool writeArmed_ = false;
    bool pumpScheduled_ = false;
    // The connection failed; it is kept (so proxies can still be made) but never driven again.
    std::atomic<bool> broken_{false};
    std::vector<sdbus::Slot> matches_;
    std::unique_ptr<sdbus::IProxy> busProxy_;
    std::unique_ptr<sdbus::IProxy> rootProxy_;
    // org.bluez's unique name while it runs; signals from anyone else are not BlueZ's.
    std::optional<std::string> owner_;
    bool loaded_ = false;
    uint64_t generation_ = 0;
    Objects objects_;
    std::map<uint64_t, Watcher> watchers_;
    uint64_t nextWatcher_ = 1;
};

// BlueZ spells UUIDs in lower case.
std::string bluezUUID(const BLEUUID& uuid);

// An entry of an options dictionary or property map, when present and of type T.
template <typename T> std::optional<T> entryOf(const BluezBus::Properties& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

} // namespace velto
