/*
 * Finds media players on the session bus, reads and sets their volume and passes them transport
 * keys. Each public method takes the mutex, gets the shared connection through connectionLocked or
 * playerLocked, and sends its D-Bus call. Listing the players waits for the bus's answer; the
 * other calls are asynchronous, and their callbacks run when the reply is delivered. When no call
 * can be sent, the callback runs on the caller's thread instead, without the mutex held.
 */
#include "platform/linux/dbus/MprisMusicPlayers.h"

#include "platform/linux/dbus/BusAddress.h"
#include "platform/linux/dbus/BusEventLoop.h"
#include "platform/linux/dbus/SessionBusLoss.h"

#include <sdbus-c++/sdbus-c++.h>

namespace velto {

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

} // namespace

MprisMusicPlayers::MprisMusicPlayers()
    : MprisMusicPlayers(Options{}) {}

MprisMusicPlayers::MprisMusicPlayers(Options options)
    : options_(std::move(options)) {}

MprisMusicPlayers::~MprisMusicPlayers() {
    // The proxies were created on the connection and the loop serves it, so the connection goes
    // last.
    std::lock_guard lock(mutex_);
    players_.clear();
    bus_.reset();
    loop_.reset();
    connection_.reset();
}

sdbus::IConnection* MprisMusicPlayers::connectionLocked() {
    if (connection_) return connection_.get();
    const std::string address = options_.busAddress.empty()
                                    ? busaddress::defaultAddress(busaddress::Bus::session)
                                    : options_.busAddress;
    if (!busaddress::isReachable(address)) return nullptr;
    try {
        // Built in locals first: if a step throws, connection_ stays null and the next call starts
        // over. The loop may keep its reference, since moving the unique_ptr leaves the connection
        // object where it is.
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        loop_ = std::make_unique<BusEventLoop>(*connection, [address](const std::string& error) {
            SessionBusLoss::connectionEnded(address, "sdbus-c++, the media players' connection: " + error);
        });
        connection_ = std::move(connection);
        bus_ = std::move(bus);
    } catch (const sdbus::Error&) {
        return nullptr;
    }
    return connection_.get();
}

sdbus::IProxy* MprisMusicPlayers::playerLocked(const std::string& busName) {
    auto* connection = connectionLocked();
    if (!connection) return nullptr;
    // A new name gets a null entry here, so a createProxy that throws is tried again on the next
    // call.
    auto& proxy = players_[busName];
    if (!proxy) proxy = sdbus::createProxy(*connection, busName, kObjectPath);
    return proxy.get();
}

// Returns whole bus names, prefix included, such as "org.mpris.MediaPlayer2.spotify", which is the
// form volume and setVolume take. The mutex is held while the bus answers, so other methods may
// wait up to the timeout.
std::vector<std::string> MprisMusicPlayers::runningPlayers() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (!connectionLocked()) return names;
    try {
        bus_->callMethod("ListNames")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(options_.timeout)
            .storeResultsTo(names);
    } catch (const sdbus::Error&) {
        return {};
    }
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(kPrefix); });
    return names;
}

void MprisMusicPlayers::volume(const std::string& player, std::function<void(std::optional<double>)> done) {
    // The callback sits behind a shared pointer because the reply handler holds a copy of the
    // lambda while the catch below may still use this one. Whichever answers first empties it, so
    // it runs at most once, and an empty callback is skipped.
    auto once = std::make_shared<std::function<void(std::optional<double>)>>(std::move(done));
    auto answer = [once](std::optional<double> v) {
        if (auto f = std::exchange(*once, nullptr)) f(v);
    };
    std::unique_lock lock(mutex_);
    try {
        auto* proxy = playerLocked(player);
        if (!proxy) {
            // The mutex is not recursive: a callback that calls back into this object would
            // deadlock if the lock were still held.
            lock.unlock();
            answer(std::nullopt);
            return;
        }
        proxy->callMethodAsync("Get")
            .onInterface(kProperties)
            .withTimeout(options_.timeout)
            .withArguments(std::string(kPlayerInterface), std::string("Volume"))
            .uponReplyInvoke([answer](const sdbus::Error* error, sdbus::Variant value) {
                // A player that sends its volume as another type, such as an integer, counts as
                // having none.
                if (error || !value.containsValueOfType<double>()) return answer(std::nullopt);
                answer(value.get<double>());
            });
    } catch (const sdbus::Error&) {
        lock.unlock();
        answer(std::nullopt);
    }
}

// The callback only says that the attempt is over: it runs alike after success, an error reply or
// a missing bus.
void MprisMusicPlayers::setVolume(const std::string& player, double volume, std::function<void()> done) {
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto answer = [once] {
        if (auto f = std::exchange(*once, nullptr)) f();
    };
    std::unique_lock lock(mutex_);
    try {
        auto* proxy = playerLocked(player);
        if (!proxy) {
            lock.unlock();
            answer();
            return;
        }
        proxy->callMethodAsync("Set")
            .onInterface(kProperties)
            .withTimeout(options_.timeout)
            .withArguments(std::string(kPlayerInterface), std::string("Volume"), sdbus::Variant(volume))
            .uponReplyInvoke([answer](const sdbus::Error*) { answer(); });
    } catch (const sdbus::Error&) {
        lock.unlock();
        answer();
    }
}

void MprisMusicPlayers::press(const std::string& player, DeckMediaKey key, std::function<void(bool)> done) {
    auto once = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto answer = [once](bool taken) {
        if (auto f = std::exchange(*once, nullptr)) f(taken);
    };
    const char* method = key == DeckMediaKey::playPause  ? "PlayPause"
                         : key == DeckMediaKey::next     ? "Next"
                         : key == DeckMediaKey::previous ? "Previous"
                                                         : nullptr;
    // Keys without a method here are refused before the mutex or the bus is touched.
    if (!method) return answer(false);
    std::unique_lock lock(mutex_);
    try {
        // Straight to the player's name: the bus answers at once when nothing owns it, and the caller's
        // thread never waits for a player.
        auto* proxy = playerLocked(kPrefix + player);
        if (!proxy) {
            lock.unlock();
            return answer(false);
        }
        // The key counts as taken when the reply carries no error; a timeout or a name nobody owns
        // arrives as an error and gives false.
        proxy->callMethodAsync(method)
            .onInterface(kPlayerInterface)
            .withTimeout(options_.timeout)
            .uponReplyInvoke([answer](const sdbus::Error* error) { answer(error == nullptr); });
    } catch (const sdbus::Error&) {
        lock.unlock();
        answer(false);
    }
}

} // namespace velto
