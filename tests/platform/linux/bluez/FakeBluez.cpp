/*
 * Stands in for the BlueZ daemon on a test bus: it claims org.bluez, exports two adapters and
 * accepts one GATT application and one advertisement at a time. The application is then exercised
 * along two routes: the test's own calls speak to it as a central would, while a phone adapter
 * re-exports its characteristics as remote objects and forwards calls on them to it. An event loop
 * thread serves the bus, and one reader thread per phone subscription turns socket data into Value
 * changes. They share the state in Impl under one mutex, and a condition variable wakes tests
 * waiting for registrations or signalled values. For the phone route, a peripheral has to be
 * added, then discovered, which exports its device object, before Connect can reach it.
 */
#include "tests/platform/linux/bluez/FakeBluez.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::test {

namespace {

constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using Bytes = FakeBluez::Bytes;
using Options = FakeBluez::Options;
using Tree = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

// A D-Bus object path admits no colons, so they become underscores: address AA:BB:CC:00:00:01
// yields the adapter's path followed by /dev_AA_BB_CC_00_00_01. Both adapters use the same scheme,
// and the result doubles as the key of the centrals map.
std::string devicePath(const std::string& adapter, const std::string& address) {
    std::string path = adapter + "/dev_" + address;
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

// A key that is absent and a key holding another type both give nullopt. Callers chain value_or()
// to it, so a property of the wrong type falls back to the default instead of throwing out of a
// bus callback.
template <typename T> std::optional<T> entry(const Options& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

} // namespace

// Signals are emitted and applications called with the mutex released. A PropertiesChanged or
// InterfacesAdded signal collects its values through the property getters on the emitting thread,
// and many of those getters lock this same non-recursive mutex, so emitting under it would
// deadlock.
struct FakeBluez::Impl {
    // A notification socket carried over the air to a remote characteristic's Value.
    struct Bridge {
        // Owned by the bridge and left open when the bridge is retired. Only the destructor closes
        // it, after joining the reader, so the number cannot be reused for another file while the
        // reader still polls it.
        int fd = -1;
        // A copy of a socket other subscribers share: shutting it down would end theirs.
        bool shared = false;
        // Read by the reader thread between polls, so it takes effect after at most one 50 ms
        // poll, plus whatever value is being delivered at that moment.
        std::atomic<bool> stop{false};
        std::thread reader;
    };
    // The phone's side of one application characteristic. Calls arriving at its own object are
    // forwarded to appPath at the application. The object's handlers hold a plain pointer to the
    // Remote, because a shared one would make a cycle through `object`; a Remote must therefore
    // live as long as its object can be called.
    struct Remote {
        std::string uuid;
        std::string appPath;
        std::vector<std::string> flags;
        // The last notification received through the bridge. A ReadValue by the phone is answered
        // straight from the application and does not update it.
        Bytes value;
        bool notifying = false;
        std::shared_ptr<sdbus::IObject> object;
        std::shared_ptr<Bridge> bridge;
    };
    // A remote device as the desktop adapter sees it. A subscription lives in one of two places,
    // both keyed by characteristic UUID: a socket in `fds`, or a mark in `startNotified` whose
    // values wait in `signalled` until notifications() takes them.
    struct Central {
        std::string address;
        bool connected = true;
        std::unique_ptr<sdbus::IObject> object;
        std::map<std::string, int> fds;
        std::set<std::string> startNotified;
        std::map<std::string, std::deque<Bytes>> signalled;
        int disconnectRequests = 0;
    };
    // The one notification socket of a characteristic in the per-characteristic model.
    struct SharedSocket {
        // May be -1 while subscribers remain: the application has closed its end, yet the centrals
        // still count as subscribed until they leave.
        int fd = -1;
        std::set<std::string> subscribers;
    };
    // The application's device as the phone adapter sees it. `central` is the object path of the
    // same link seen from the desktop adapter, so connecting or disconnecting here changes the
    // state on both sides.
    struct Peripheral {
        std::string path;
        std::string address;
        std::string name;
        std::string central;
        bool connected = false;
        bool resolved = false;
        int connections = 0;
        // Null until the first StartDiscovery exports the device, and used as the test of whether
        // that has happened.
        std::unique_ptr<sdbus::IObject> object;
        std::shared_ptr<sdbus::IObject> service;
        std::map<std::string, std::shared_ptr<Remote>> remotes;
    };

    // The loop starts last, once the name is held and both adapters are exported. A call that
    // arrives earlier waits on the connection and then meets complete objects.
    Impl(const std::string& address, NotifyModel model)
        : model(model) {
        connection = sdbus::createSessionBusConnectionWithAddress(address);
        connection->requestName("org.bluez");
        root = sdbus::createObject(*connection, "/");
        // The object manager at the root covers the paths below it. The InterfacesAdded and
        // InterfacesRemoved signals for devices, services and characteristics are sent through it,
        // and clients list the fake's objects from it.
        root->addObjectManager();
        root->finishRegistration();
        exportDesktopAdapter();
        exportPhoneAdapter();
        signals = connection->addMatch(
            "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
            [this](sdbus::Message& message) { valueSignalled(message); });
        // A loop of its own rather than sdbus-c++'s: the bus killed under it ends the loop, as it ends
        // bluetoothd's, where sdbus-c++'s own thread would end the process.
        // Owner: this object; joined first by the destructor.
        loop = std::thread([this] {
            try {
                connection->enterEventLoop();
            } catch (const sdbus::Error&) {
            }
        });
    }

    ~Impl() {
        connection->leaveEventLoop();
        loop.join();
        // Their calls still waiting go with them, before the connection.
        {
            std::lock_guard lock(mutex);
            asking.clear();
        }
        // Joined without the lock: a reader that has just received takes it to store the value, and would
        // wait for it for ever.
        std::vector<std::shared_ptr<Bridge>> readers;
        {
            std::lock_guard lock(mutex);
            readers = bridges;
        }
        // The loop has already been joined, so no handler can start another bridge and the copied
        // list is complete. Each join waits for the reader's current poll to run out, up to 50 ms.
        for (auto& bridge : readers) {
            bridge->stop = true;
            if (bridge->reader.joinable()) bridge->reader.join();
        }
        // Each descriptor has one owner: a bridge, a central, or the shared socket from which the
        // other two hold duplicates. That is why the three loops never close the same one twice.
        std::lock_guard lock(mutex);
        for (auto& bridge : bridges)
            if (bridge->fd >= 0) ::close(bridge->fd);
        for (auto& [path, central] : centrals)
            for (auto& [uuid, fd] : central.fds)
                ::close(fd);
        for (auto& [uuid, socket] : shared)
            if (socket.fd >= 0) ::close(socket.fd);
    }

    // ---- hci0

    void exportDesktopAdapter() {
        desktop = sdbus::createObject(*connection, desktopAdapter);
        desktop->registerProperty("Address").onInterface(kAdapter).withGetter(
            [] { return std::string("00:00:00:00:D0:01"); });
        desktop->registerProperty("Powered").onInterface(kAdapter).withGetter([this] {
            std::lock_guard lock(mutex);
            return powered;
        });
        desktop->registerMethod("RegisterApplication")
            .onInterface(kGattManager)
            .implementedAs([this](sdbus::Result<>&& result, sdbus::ObjectPath path, Options) {
                // The reply is sent later through `result`, since the application must first list
                // its objects and its answer is dispatched by the very thread running this
                // handler; waiting here would block it. The sender is read now because the current
                // message is only available during the call.
                registerApplication(std::move(result), desktop->getCurrentlyProcessedMessage()->getSender(),
                                    path);
            });
        desktop->registerMethod("UnregisterApplication")
            .onInterface(kGattManager)
            .implementedAs([this](sdbus::ObjectPath path) {
                std::lock_guard lock(mutex);
                // A path other than the registered one raises DoesNotExist and leaves the
                // registration as it was.
                if (!app || app->path != path)
                    throw sdbus::Error("org.bluez.Error.DoesNotExist", "no such application");
                // From here on, lookups of a characteristic fail and a phone's Connect is refused
                // until another application registers. No waiter is woken, as they wait only for
                // something to appear.
                app.reset();
            });
        desktop->registerMethod("RegisterAdvertisement")
            .onInterface(kAdvertisingManager)
            .implementedAs([this](sdbus::Result<>&& result, sdbus::ObjectPath path, Options) {
                registerAdvertisement(std::move(result), desktop->getCurrentlyProcessedMessage()->getSender(),
                                      path);
            });
        desktop->registerMethod("UnregisterAdvertisement")
            .onInterface(kAdvertisingManager)
            .implementedAs([this](sdbus::ObjectPath path) {
                std::lock_guard lock(mutex);
                if (!ad || ad->path != path)
                    throw sdbus::Error("org.bluez.Error.DoesNotExist", "no such advertisement");
                ad.reset();
            });
        desktop->finishRegistration();
    }

    // Asks the application for its object tree, reduces it to one service UUID and its
    // characteristics, and only then answers the registration. A successful registration replaces
    // the previous one; a failed one leaves it in place and is not counted.
    void registerApplication(sdbus::Result<>&& result, const std::string& owner, const std::string& path) {
        auto proxy = std::shared_ptr<sdbus::IProxy>(sdbus::createProxy(*connection, owner, path));
        // Kept by this object until it ends, not by its own call's callback: a call whose answer never came
        // (the application's bus went first) would keep the proxy, and the connection, for ever.
        {
            std::lock_guard lock(mutex);
            asking.push_back(proxy);
        }
        // A Result can only be moved, while the callback is stored in a copyable function object.
        // Holding it by shared pointer satisfies both and keeps it alive until the answer comes.
        auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
        proxy->callMethodAsync("GetManagedObjects")
            .onInterface(kObjectManager)
            .uponReplyInvoke([this, reply, owner, path](const sdbus::Error* error, Tree tree) {
                if (error) {
                    reply->returnError(sdbus::Error("org.bluez.Error.Failed", "no object manager"));
                    return;
                }
                Application application{owner, path, {}, {}};
                // Objects with neither interface, such as descriptors, are passed over. A tree
                // with /a/service0 and /a/service0/char0 gives one service UUID and one
                // characteristic. With several services the last path in map order supplies the
                // UUID, and characteristics sharing a UUID overwrite one another.
                for (auto& [objectPath, interfaces] : tree) {
                    if (auto s = interfaces.find(kService); s != interfaces.end())
                        application.serviceUUID = entry<std::string>(s->second, "UUID").value_or("");
                    auto c = interfaces.find(kCharacteristic);
                    if (c == interfaces.end()) continue;
                    // Whether the application offers AcquireNotify is told from the presence of a
                    // NotifyAcquired property, whatever its value. subscribe() relies on it to
                    // choose between a socket and StartNotify.
                    Characteristic characteristic{objectPath,
                                                  entry<std::vector<std::string>>(c->second, "Flags")
                                                      .value_or(std::vector<std::string>{}),
                                                  c->second.contains("NotifyAcquired")};
                    application.characteristics[entry<std::string>(c->second, "UUID").value_or("")] =
                        characteristic;
                }
                // Covers a tree without a service as well as a service whose UUID is missing,
                // empty or not a string.
                if (application.serviceUUID.empty()) {
                    reply->returnError(sdbus::Error("org.bluez.Error.Failed", "No object received"));
                    return;
                }
                {
                    // Stored and counted before the reply goes out, so once the application learns
                    // that it is registered, application() and waitForApplication() already see
                    // it.
                    std::lock_guard lock(mutex);
                    app = application;
                    ++registrations;
                }
                changed.notify_all();
                reply->returnResults();
            });
        keepAlive(proxy);
    }

    // Same pattern as registerApplication(), but one object is read with GetAll instead of a tree.
    // Only a failed call is refused: a property that is missing or has the wrong type is recorded
    // as empty, so a test can check what was really advertised.
    void registerAdvertisement(sdbus::Result<>&& result, const std::string& owner, const std::string& path) {
        auto proxy = std::shared_ptr<sdbus::IProxy>(sdbus::createProxy(*connection, owner, path));
        auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
        proxy->callMethodAsync("GetAll")
            .onInterface(kProperties)
            .withArguments(std::string(kAdvertisement))
            .uponReplyInvoke([this, reply, owner, path](const sdbus::Error* error, Options properties) {
                if (error) {
                    reply->returnError(sdbus::Error("org.bluez.Error.InvalidArguments", "no advertisement"));
                    return;
                }
                {
                    std::lock_guard lock(mutex);
                    ad = Advertisement{owner, path, entry<std::string>(properties, "Type").value_or(""),
                                       entry<std::vector<std::string>>(properties, "ServiceUUIDs")
                                           .value_or(std::vector<std::string>{}),
                                       entry<std::string>(properties, "LocalName").value_or("")};
                    ++advertisements;
                }
                changed.notify_all();
                reply->returnResults();
            });
        keepAlive(proxy);
    }

    // Destroying a proxy cancels its pending asynchronous calls, and the peer waiting for the
    // forwarded answer would then never get one. The proxies are therefore kept, answered or not,
    // until the fake goes.
    void keepAlive(std::shared_ptr<sdbus::IProxy> proxy) {
        std::lock_guard lock(mutex);
        proxies.push_back(std::move(proxy));
    }

    // Adding the same address again returns the existing path and changes neither the connection
    // state nor the subscriptions. A new central starts out connected.
    std::string addCentral(const std::string& address) {
        const std::string path = devicePath(desktopAdapter, address);
        {
            std::lock_guard lock(mutex);
            if (centrals.contains(path)) return path;
        }
        auto object = sdbus::createObject(*connection, path);
        object->registerProperty("Address").onInterface(kDevice).withGetter([address] { return address; });
        // Looks the central up on each read instead of holding a pointer, since the object is
        // registered before its entry in the map exists; until then it reads as not connected.
        object->registerProperty("Connected").onInterface(kDevice).withGetter([this, path] {
            std::lock_guard lock(mutex);
            const auto it = centrals.find(path);
            return it != centrals.end() && it->second.connected;
        });
        object->registerMethod("Disconnect").onInterface(kDevice).implementedAs([this, path] {
            disconnectRequested(path);
        });
        object->finishRegistration();
        std::lock_guard lock(mutex);
        auto& central = centrals[path];
        central.address = address;
        central.object = std::move(object);
        return path;
    }

    // An unknown path, or a state that already holds, returns without a signal, so the routes that
    // lead here may overlap and clients still see one change per transition.
    void setCentralConnected(const std::string& path, bool connected) {
        sdbus::IObject* object = nullptr;
        std::map<std::string, int> closing;
        {
            std::lock_guard lock(mutex);
            auto it = centrals.find(path);
            if (it == centrals.end() || it->second.connected == connected) return;
            it->second.connected = connected;
            object = it->second.object.get();
            if (!connected) {
                // The sockets are taken out of the map under the lock and dealt with after it,
                // because leaveShared() locks the mutex itself and may call the application. The
                // object pointer stays valid meanwhile, as entries of `centrals` are not erased
                // while the fake runs.
                closing = std::exchange(it->second.fds, {});
                it->second.startNotified.clear();
            }
        }
        // A central that is not bonded leaves its subscriptions with its connection.
        for (auto& [uuid, fd] : closing) {
            ::close(fd);
            leaveShared(path, uuid);
        }
        object->emitPropertiesChangedSignal(kDevice, {"Connected"});
    }

    // Counts the application's request even when the central is already disconnected. If the
    // central is the far end of the connected peripheral, the phone side is taken down first, and
    // disconnectPeripheral() then disconnects the central itself.
    void disconnectRequested(const std::string& path) {
        bool throughTheAir = false;
        {
            std::lock_guard lock(mutex);
            ++centrals[path].disconnectRequests;
            throughTheAir = peripheral && peripheral->central == path && peripheral->connected;
        }
        // The phone on hci1 sees its peripheral go.
        if (throughTheAir)
            disconnectPeripheral();
        else
            setCentralConnected(path, false);
    }

    // ---- The per-characteristic model's shared sockets

    static bool hungUp(int fd) {
        // A zero timeout only samples the state. POLLRDHUP has to be asked for, while POLLHUP and
        // POLLERR are reported regardless. Unread data alone does not count as a hang-up, and
        // neither does closing one of our own duplicates, since they all refer to the same end.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    }

    // The central joins the socket already acquired for the characteristic: a descriptor of its own onto it,
    // or -1 when there is none and the application has to be asked.
    int joinShared(const std::string& central, const std::string& uuid) {
        std::lock_guard lock(mutex);
        if (model != NotifyModel::perCharacteristic) return -1;
        auto& socket = shared[uuid];
        // The application closed it: BlueZ forgets the socket, but not who subscribed.
        if (socket.fd >= 0 && hungUp(socket.fd)) {
            ::close(socket.fd);
            socket.fd = -1;
        }
        // The caller now asks the application for a new socket, and acquired() puts it in this
        // slot beside the subscribers that were kept.
        if (socket.fd < 0) return -1;
        socket.subscribers.insert(central);
        // With A subscribed, B arriving makes the subscribers {A, B} and gets a duplicate without
        // any call to the application. Duplicates share one receive queue: a message read through
        // one of them is gone for the others.
        return ::dup(socket.fd);
    }

    // The application handed over `fd` for the central's subscription; the descriptor the central reads.
    int acquired(const std::string& central, const std::string& uuid, int fd) {
        std::lock_guard lock(mutex);
        // In the other models the descriptor passes straight to the caller, who becomes its owner.
        // In the shared model the original stays in `shared` and the caller owns the duplicate
        // returned below.
        if (model != NotifyModel::perCharacteristic) return fd;
        auto& socket = shared[uuid];
        if (socket.fd >= 0) ::close(socket.fd);
        socket.fd = fd;
        socket.subscribers.insert(central);
        return ::dup(fd);
    }

    // The last subscriber to leave closes the socket or, when the application has closed it already, tells
    // the application with StopNotify.
    void leaveShared(const std::string& central, const std::string& uuid) {
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            const auto it = shared.find(uuid);
            // Returns when the central was not subscribed or others still are. With {A, B}, A
            // leaving does nothing more; B leaving closes an open socket without a StopNotify, or
            // sends StopNotify if the application had closed it. In the other models `shared` is
            // empty, so calls end here.
            if (it == shared.end() || it->second.subscribers.erase(central) == 0 ||
                !it->second.subscribers.empty())
                return;
            auto& socket = it->second;
            // Has to be sampled before the close below, which would leave nothing to tell an open
            // socket from one the application had hung up.
            stop = socket.fd < 0 || hungUp(socket.fd);
            if (socket.fd >= 0) ::close(socket.fd);
            socket.fd = -1;
        }
        if (!stop) return;
        std::string owner;
        const auto c = characteristic(uuid, &owner);
        if (!c) return;
        // Waited for: an asynchronous call made from the test's thread would race the fake's event loop.
        try {
            // An error is ignored: the application may already have left the bus, and the
            // subscription has been dropped on this side either way.
            appProxy(owner, c->path)->callMethod("StopNotify").onInterface(kCharacteristic);
        } catch (const sdbus::Error&) {
        }
    }

    // The characteristic and its owner are copied under one lock, so they belong to the same
    // registration and stay usable after it is replaced. Gives nullopt when no application is
    // registered or it has no such UUID.
    std::optional<Characteristic> characteristic(const std::string& uuid, std::string* owner = nullptr) {
        std::lock_guard lock(mutex);
        if (!app) return std::nullopt;
        const auto it = app->characteristics.find(uuid);
        if (it == app->characteristics.end()) return std::nullopt;
        if (owner) *owner = app->owner;
        return it->second;
    }

    std::unique_ptr<sdbus::IProxy> appProxy(const std::string& owner, const std::string& path) {
        return sdbus::createProxy(*connection, owner, path);
    }

    // Receives the PropertiesChanged signals of the whole bus and keeps only Value changes sent by
    // the registered application. The sender check also drops the fake's own Value signals, which
    // carry() emits on the same interface for the phone. The list of invalidated properties at the
    // end of the message is left unread.
    void valueSignalled(sdbus::Message& message) {
        std::string interface;
        Options properties;
        message >> interface >> properties;
        if (interface != kCharacteristic) return;
        const auto value = entry<Bytes>(properties, "Value");
        if (!value) return;
        {
            std::lock_guard lock(mutex);
            if (!app || message.getSender() != app->owner) return;
            for (const auto& [uuid, c] : app->characteristics) {
                if (c.path != message.getPath()) continue;
                // Each central that used StartNotify gets its own copy: one signal with two such
                // centrals adds one entry to each queue, so reading one does not take from the
                // other.
                for (auto& [path, central] : centrals)
                    if (central.startNotified.contains(uuid)) central.signalled[uuid].push_back(*value);
            }
        }
        changed.notify_all();
    }

    // ---- hci1

    void exportPhoneAdapter() {
        phone = sdbus::createObject(*connection, phoneAdapter);
        phone->registerProperty("Address").onInterface(kAdapter).withGetter(
            [] { return std::string("00:00:00:00:F0:01"); });
        phone->registerProperty("Powered").onInterface(kAdapter).withGetter([] { return true; });
        phone->registerProperty("Discovering").onInterface(kAdapter).withGetter([this] {
            std::lock_guard lock(mutex);
            return discovering;
        });
        phone->registerMethod("SetDiscoveryFilter")
            .onInterface(kAdapter)
            .implementedAs([this](Options filter) {
                // Replaces the earlier filter; a missing or mistyped UUIDs entry leaves it empty.
                // It is recorded for phoneFilter() and has no influence on what startDiscovery()
                // announces.
                std::lock_guard lock(mutex);
                this->filter =
                    entry<std::vector<std::string>>(filter, "UUIDs").value_or(std::vector<std::string>{});
            });
        phone->registerMethod("StartDiscovery").onInterface(kAdapter).implementedAs([this] {
            startDiscovery();
        });
        phone->registerMethod("StopDiscovery").onInterface(kAdapter).implementedAs([this] {
            std::lock_guard lock(mutex);
            discovering = false;
        });
        phone->finishRegistration();
    }

    // Without a peripheral only the flag changes. The first discovery exports the device and
    // announces it with InterfacesAdded; later ones find it exported and signal a fresh RSSI
    // instead, which is how a known device shows that it was seen again.
    void startDiscovery() {
        bool exported = false;
        {
            std::lock_guard lock(mutex);
            discovering = true;
            if (!peripheral) return;
            exported = bool(peripheral->object);
        }
        if (exported) {
            peripheral->object->emitPropertiesChangedSignal(kDevice, {"RSSI"});
            return;
        }
        auto& p = *peripheral;
        auto object = sdbus::createObject(*connection, p.path);
        object->registerProperty("Address").onInterface(kDevice).withGetter(
            [address = p.address] { return address; });
        object->registerProperty("Name").onInterface(kDevice).withGetter([name = p.name] { return name; });
        object->registerProperty("Adapter").onInterface(kDevice).withGetter(
            [] { return sdbus::ObjectPath(phoneAdapter); });
        object->registerProperty("RSSI").onInterface(kDevice).withGetter([] { return int16_t(-50); });
        // Read from the current registration each time, so the device advertises the application's
        // service only while one is registered.
        object->registerProperty("UUIDs").onInterface(kDevice).withGetter([this] {
            std::lock_guard lock(mutex);
            return app ? std::vector<std::string>{app->serviceUUID} : std::vector<std::string>{};
        });
        object->registerProperty("Connected").onInterface(kDevice).withGetter([this] {
            std::lock_guard lock(mutex);
            return peripheral->connected;
        });
        object->registerProperty("ServicesResolved").onInterface(kDevice).withGetter([this] {
            std::lock_guard lock(mutex);
            return peripheral->resolved;
        });
        object->registerMethod("Connect").onInterface(kDevice).implementedAs([this] { connectPeripheral(); });
        object->registerMethod("Disconnect").onInterface(kDevice).implementedAs([this] {
            disconnectPeripheral();
        });
        object->finishRegistration();
        // Emitted before taking the lock, which the getters need. A client may answer the signal
        // with Connect at once, but that call is served by this same thread, so p.object is set by
        // then.
        object->emitInterfacesAddedSignal();
        std::lock_guard lock(mutex);
        p.object = std::move(object);
    }

    // Rebuilds the registered application's service as remote objects under the device. It runs
    // inside the Connect handler, so the phone gets its reply only after everything has been
    // exported and announced. The application is copied first, and a later registration does not
    // alter this connection.
    void connectPeripheral() {
        std::optional<Application> application;
        {
            std::lock_guard lock(mutex);
            application = app;
        }
        if (!application) throw sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local");
        auto& p = *peripheral;
        setCentralConnected(p.central, true);
        // The objects of an earlier connection stay until the fake goes: each connection names its own.
        const std::string servicePath = p.path + "/service000" + std::to_string(++p.connections);
        auto service = std::shared_ptr<sdbus::IObject>(sdbus::createObject(*connection, servicePath));
        service->registerProperty("UUID").onInterface(kService).withGetter(
            [uuid = application->serviceUUID] { return uuid; });
        service->registerProperty("Device").onInterface(kService).withGetter(
            [path = p.path] { return sdbus::ObjectPath(path); });
        service->registerProperty("Primary").onInterface(kService).withGetter([] { return true; });
        service->finishRegistration();
        std::map<std::string, std::shared_ptr<Remote>> remotes;
        int index = 1;
        // The first connection yields /service0001/char0001, /char0002 and so on below the device
        // path; the next one starts at /service0002/char0001. A client holding a path from before
        // a reconnect therefore cannot mistake it for a new object.
        for (const auto& [uuid, c] : application->characteristics) {
            auto remote = std::make_shared<Remote>();
            remote->uuid = uuid;
            remote->appPath = c.path;
            remote->flags = c.flags;
            const std::string path = servicePath + "/char000" + std::to_string(index++);
            remote->object = exportRemote(*remote, path, servicePath, application->owner, p.central);
            remotes[path] = remote;
        }
        {
            // Set before the signals below, since their getters read `connected` and `resolved` to
            // fill in the values sent.
            std::lock_guard lock(mutex);
            p.service = service;
            p.remotes = remotes;
            p.connected = true;
            p.resolved = true;
        }
        // Announced from the outside in: the service, its characteristics, then ServicesResolved.
        // A client that waits for the last finds the whole tree already known.
        service->emitInterfacesAddedSignal();
        for (auto& [path, remote] : remotes)
            remote->object->emitInterfacesAddedSignal();
        p.object->emitPropertiesChangedSignal(kDevice, {"Connected", "ServicesResolved"});
    }

    // Exports one characteristic for the phone, with handlers that pass each operation on to the
    // application as if it came from `central`. Owner and path are fixed at connection time, so an
    // application registered later under another bus name is reached only after a reconnect.
    std::shared_ptr<sdbus::IObject> exportRemote(Remote& remote, const std::string& path,
                                                 const std::string& servicePath, const std::string& owner,
                                                 const std::string& central) {
        auto object = std::shared_ptr<sdbus::IObject>(sdbus::createObject(*connection, path));
        Remote* r = &remote;
        object->registerProperty("UUID").onInterface(kCharacteristic).withGetter([uuid = remote.uuid] {
            return uuid;
        });
        object->registerProperty("Service").onInterface(kCharacteristic).withGetter([servicePath] {
            return sdbus::ObjectPath(servicePath);
        });
        object->registerProperty("Flags").onInterface(kCharacteristic).withGetter([flags = remote.flags] {
            return flags;
        });
        object->registerProperty("MTU").onInterface(kCharacteristic).withGetter([] { return mtu; });
        object->registerProperty("Value").onInterface(kCharacteristic).withGetter([this, r] {
            std::lock_guard lock(mutex);
            return r->value;
        });
        object->registerProperty("Notifying").onInterface(kCharacteristic).withGetter([this, r] {
            std::lock_guard lock(mutex);
            return r->notifying;
        });
        auto air = [owner, central, appPath = remote.appPath, this] { return appProxy(owner, appPath); };
        object->registerMethod("ReadValue")
            .onInterface(kCharacteristic)
            .implementedAs([this, air, central](sdbus::Result<Bytes>&& result, Options) {
                // Forwarded asynchronously because this handler runs on the event loop that must
                // also receive the application's answer. An error goes back to the phone with the
                // application's own name and message.
                auto proxy = std::shared_ptr<sdbus::IProxy>(air());
                auto reply = std::make_shared<sdbus::Result<Bytes>>(std::move(result));
                proxy->callMethodAsync("ReadValue")
                    .onInterface(kCharacteristic)
                    .withArguments(Options{{"device", sdbus::Variant(sdbus::ObjectPath(central))},
                                           {"mtu", sdbus::Variant(mtu)}})
                    .uponReplyInvoke([reply](const sdbus::Error* error, Bytes value) {
                        if (error)
                            reply->returnError(*error);
                        else
                            reply->returnResults(value);
                    });
                keepAlive(proxy);
            });
        object->registerMethod("WriteValue")
            .onInterface(kCharacteristic)
            .implementedAs([this, air, central](sdbus::Result<>&& result, Bytes value, Options options) {
                // A write without a type counts as a request. Only "command" is treated as
                // unacknowledged.
                const std::string type = entry<std::string>(options, "type").value_or("request");
                auto proxy = std::shared_ptr<sdbus::IProxy>(air());
                auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
                const bool acknowledged = type != "command";
                proxy->callMethodAsync("WriteValue")
                    .onInterface(kCharacteristic)
                    .withArguments(value, Options{{"device", sdbus::Variant(sdbus::ObjectPath(central))},
                                                  {"type", sdbus::Variant(type)},
                                                  {"mtu", sdbus::Variant(mtu)},
                                                  {"link", sdbus::Variant(std::string("LE"))}})
                    .uponReplyInvoke([reply, acknowledged](const sdbus::Error* error) {
                        // A command was answered as soon as it was sent, and one call may have
                        // only one reply, so the outcome is dropped here.
                        if (!acknowledged) return;
                        if (error)
                            reply->returnError(*error);
                        else
                            reply->returnResults();
                    });
                // Without response, the sender learns nothing of the outcome.
                if (!acknowledged) reply->returnResults();
                keepAlive(proxy);
            });
        object->registerMethod("StartNotify")
            .onInterface(kCharacteristic)
            .implementedAs([this, air, central, r](sdbus::Result<>&& result) {
                const bool sharing = model == NotifyModel::perCharacteristic;
                // Succeeds only in the per-characteristic model with a socket still open. In every
                // other case it gives -1 and the application is asked with AcquireNotify.
                if (const int joined = joinShared(central, r->uuid); joined >= 0) {
                    carry(*r, joined, sharing);
                    result.returnResults();
                    return;
                }
                auto proxy = std::shared_ptr<sdbus::IProxy>(air());
                auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
                // On success, release() takes the descriptor out of the UnixFd, which would
                // otherwise close it when the callback ends. Ownership then passes through
                // acquired() to the bridge. The MTU sent back by the application is not used.
                proxy->callMethodAsync("AcquireNotify")
                    .onInterface(kCharacteristic)
                    .withArguments(Options{{"device", sdbus::Variant(sdbus::ObjectPath(central))},
                                           {"mtu", sdbus::Variant(mtu)},
                                           {"link", sdbus::Variant(std::string("LE"))}})
                    .uponReplyInvoke([this, reply, r, central, sharing](const sdbus::Error* error,
                                                                        sdbus::UnixFd fd, uint16_t) {
                        // The phone's descriptor write was acknowledged before the application was asked:
                        // a refusal only means that nothing will come.
                        if (!error) carry(*r, acquired(central, r->uuid, fd.release()), sharing);
                        reply->returnResults();
                    });
                keepAlive(proxy);
            });
        object->registerMethod("StopNotify").onInterface(kCharacteristic).implementedAs([this, r, central] {
            std::shared_ptr<Bridge> bridge;
            {
                // The bridge is detached under the lock, so a second StopNotify finds none to
                // retire. leaveShared() runs even then, and does nothing for a central that is no
                // longer subscribed.
                std::lock_guard lock(mutex);
                r->notifying = false;
                bridge = std::exchange(r->bridge, nullptr);
            }
            if (bridge) retire(bridge);
            leaveShared(central, r->uuid);
        });
        object->finishRegistration();
        return object;
    }

    // Every notification the application writes to `fd` becomes a Value change of the remote characteristic.
    void carry(Remote& remote, int fd, bool shared) {
        // Takes ownership of `fd`. It is called only on the event loop, which the destructor joins
        // before collecting the bridges, so a bridge in the list there has its thread. The reader
        // holds the bridge and the object by shared pointer and can outlast the connection that
        // started it.
        auto bridge = std::make_shared<Bridge>();
        bridge->fd = fd;
        bridge->shared = shared;
        auto object = remote.object;
        Remote* r = &remote;
        {
            std::lock_guard lock(mutex);
            r->notifying = true;
            r->bridge = bridge;
            bridges.push_back(bridge);
        }
        bridge->reader = std::thread([this, bridge, object, r] {
            while (!bridge->stop) {
                pollfd p{bridge->fd, POLLIN, 0};
                // The timeout exists to recheck `stop`, since nothing else wakes the reader of a
                // shared socket.
                if (::poll(&p, 1, 50) <= 0) continue;
                uint8_t buffer[1024];
                const ssize_t n = ::recv(bridge->fd, buffer, sizeof buffer, 0);
                // Zero means the application closed its end or retire() shut ours down; a negative
                // result is an error. Either way the thread ends, while the bridge stays listed
                // until the destructor joins it.
                if (n <= 0) break;
                {
                    std::lock_guard lock(mutex);
                    // Stored before the signal, whose payload is read back through the Value
                    // getter. The lock covers just the copy, as that getter takes it again.
                    r->value.assign(buffer, buffer + n);
                }
                object->emitPropertiesChangedSignal(kCharacteristic, {"Value"});
            }
        });
    }

    // A shutdown makes the pending poll return and recv() give zero, and shows the application the
    // hang-up at once, all without freeing the descriptor under the reader. A shared socket gets
    // only the flag, so its reader stops at the next poll timeout.
    void retire(const std::shared_ptr<Bridge>& bridge) {
        bridge->stop = true;
        if (!bridge->shared) ::shutdown(bridge->fd, SHUT_RDWR);
    }

    // The state is cleared and the objects are taken out in one locked step, so a second call,
    // from either side's Disconnect, returns at once. Characteristics are withdrawn before their
    // service, and the desktop side is told last.
    void disconnectPeripheral() {
        std::map<std::string, std::shared_ptr<Remote>> remotes;
        std::shared_ptr<sdbus::IObject> service;
        std::string central;
        {
            std::lock_guard lock(mutex);
            if (!peripheral->connected) return;
            peripheral->connected = false;
            peripheral->resolved = false;
            remotes.swap(peripheral->remotes);
            service = std::exchange(peripheral->service, nullptr);
            central = peripheral->central;
        }
        for (auto& [path, remote] : remotes) {
            if (remote->bridge) retire(remote->bridge);
            leaveShared(central, remote->uuid);
            remote->object->emitInterfacesRemovedSignal();
        }
        service->emitInterfacesRemovedSignal();
        peripheral->object->emitPropertiesChangedSignal(kDevice, {"Connected", "ServicesResolved"});
        setCentralConnected(central, false);
        // Bridges may still be reading; their objects stay until the fake goes.
        std::lock_guard lock(mutex);
        for (auto& [path, remote] : remotes)
            retired.push_back(remote);
        retiredServices.push_back(service);
    }

    // Constant after construction, so it is read without the mutex.
    const NotifyModel model;
    // Declared before the objects, slot and proxies made from it: members are destroyed in reverse
    // order, so those go while the connection still exists.
    std::unique_ptr<sdbus::IConnection> connection;
    std::thread loop;
    std::unique_ptr<sdbus::IObject> root;
    std::unique_ptr<sdbus::IObject> desktop;
    std::unique_ptr<sdbus::IObject> phone;
    sdbus::Slot signals;

    // Guards the mutable state below as well as the fields of the centrals, remotes and
    // peripheral. It is not recursive: methods that lock it must not be called with it held.
    mutable std::mutex mutex;
    // The proxies of the applications' object managers asked so far (under mutex).
    std::vector<std::shared_ptr<sdbus::IProxy>> asking;
    // Notified when an application or advertisement is registered and when a value is signalled.
    // All waiters share it, so each has to recheck its own condition after waking.
    std::condition_variable changed;
    bool powered = true;
    std::optional<Application> app;
    int registrations = 0;
    std::optional<Advertisement> ad;
    int advertisements = 0;
    // Keyed by the device's object path, the value addCentral() returns and the tests pass back
    // in.
    std::map<std::string, Central> centrals;
    // By characteristic UUID.
    std::map<std::string, SharedSocket> shared;
    std::optional<Peripheral> peripheral;
    bool discovering = false;
    std::vector<std::string> filter;
    std::vector<std::shared_ptr<sdbus::IProxy>> proxies;
    std::vector<std::shared_ptr<Bridge>> bridges;
    std::vector<std::shared_ptr<Remote>> retired;
    std::vector<std::shared_ptr<sdbus::IObject>> retiredServices;
};

FakeBluez::FakeBluez(const std::string& busAddress, NotifyModel model)
    : impl_(std::make_unique<Impl>(busAddress, model)) {}

FakeBluez::~FakeBluez() = default;

// Setting the current value again sends no signal. The lock is dropped before emitting because the
// Powered getter takes it.
void FakeBluez::setPowered(bool powered) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->powered == powered) return;
        impl_->powered = powered;
    }
    impl_->desktop->emitPropertiesChangedSignal(kAdapter, {"Powered"});
}

// Returns at once if an application is already registered, and nullopt once the limit has passed
// without one. After a re-registration it may return the earlier application, so
// applicationRegistrations() is the way to tell that a new one arrived.
std::optional<FakeBluez::Application> FakeBluez::waitForApplication(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [this] { return impl_->app.has_value(); });
    return impl_->app;
}

std::optional<FakeBluez::Advertisement> FakeBluez::waitForAdvertisement(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [this] { return impl_->ad.has_value(); });
    return impl_->ad;
}

std::optional<FakeBluez::Application> FakeBluez::application() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->app;
}

std::optional<FakeBluez::Advertisement> FakeBluez::advertisement() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ad;
}

// Counts successful registrations over the fake's whole life; unregistering does not lower it.
int FakeBluez::applicationRegistrations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->registrations;
}

int FakeBluez::advertisementRegistrations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->advertisements;
}

std::string FakeBluez::addCentral(const std::string& address) {
    return impl_->addCentral(address);
}

// Subscribes as a central on hci0 would. Success is nullopt; otherwise the result is the D-Bus
// error name from the application, or a plain text when the characteristic is unknown.
std::optional<std::string> FakeBluez::subscribe(const std::string& central, const std::string& uuid) {
    std::string owner;
    const auto c = impl_->characteristic(uuid, &owner);
    if (!c) return "no such characteristic";
    auto proxy = impl_->appProxy(owner, c->path);
    const auto keep = [this, &central, &uuid](int fd) {
        std::lock_guard lock(impl_->mutex);
        auto& mine = impl_->centrals[central].fds;
        // Subscribing twice replaces the first descriptor, which is closed here so that it does
        // not leak.
        if (const auto it = mine.find(uuid); it != mine.end()) ::close(it->second);
        mine[uuid] = fd;
    };
    try {
        // A socket is used only when the application offers one and the model allows it. Otherwise
        // StartNotify is called, and the values arrive as signals through valueSignalled().
        if (c->offersAcquireNotify && impl_->model != NotifyModel::signalled) {
            // Joining a socket already acquired for another central asks the application nothing.
            if (const int joined = impl_->joinShared(central, uuid); joined >= 0) {
                keep(joined);
                return std::nullopt;
            }
            sdbus::UnixFd fd;
            uint16_t acquired = 0;
            proxy->callMethod("AcquireNotify")
                .onInterface(kCharacteristic)
                .withArguments(Options{{"device", sdbus::Variant(sdbus::ObjectPath(central))},
                                       {"mtu", sdbus::Variant(mtu)},
                                       {"link", sdbus::Variant(std::string("LE"))}})
                .storeResultsTo(fd, acquired);
            keep(impl_->acquired(central, uuid, fd.release()));
        } else {
            proxy->callMethod("StartNotify").onInterface(kCharacteristic);
            // Reached only when the application accepted: a refused StartNotify throws past this
            // and leaves the central unsubscribed.
            std::lock_guard lock(impl_->mutex);
            impl_->centrals[central].startNotified.insert(uuid);
        }
    } catch (const sdbus::Error& error) {
        return error.getName();
    }
    return std::nullopt;
}

// Undoes either kind of subscription, and does nothing for a central that has none. Both records
// are removed under the lock first; the calls that reach the application follow without it.
void FakeBluez::unsubscribe(const std::string& central, const std::string& uuid) {
    int fd = -1;
    bool signalled = false;
    {
        std::lock_guard lock(impl_->mutex);
        auto& c = impl_->centrals[central];
        if (auto it = c.fds.find(uuid); it != c.fds.end()) {
            fd = it->second;
            c.fds.erase(it);
        }
        signalled = c.startNotified.erase(uuid) > 0;
    }
    // The application sees a hang-up only when the last copy of the descriptor is gone, so the
    // central's own copy has to go as well as the one leaveShared() closes.
    if (fd >= 0) ::close(fd);
    impl_->leaveShared(central, uuid);
    if (!signalled) return;
    // Only for subscriptions made with StartNotify; sockets were dealt with by leaveShared(). An
    // error from this StopNotify is not caught and reaches the test.
    std::string owner;
    if (const auto c = impl_->characteristic(uuid, &owner))
        impl_->appProxy(owner, c->path)->callMethod("StopNotify").onInterface(kCharacteristic);
}

std::optional<std::string> FakeBluez::write(const std::string& central, const std::string& uuid,
                                            const Bytes& value, bool withResponse,
                                            std::optional<std::string> deviceOption) {
    std::string owner;
    const auto c = impl_->characteristic(uuid, &owner);
    if (!c) return "no such characteristic";
    Options options{{"type", sdbus::Variant(std::string(withResponse ? "request" : "command"))},
                    {"mtu", sdbus::Variant(mtu)},
                    {"link", sdbus::Variant(std::string("LE"))}};
    // Three cases: no deviceOption sends the central's own path, an empty string leaves the device
    // entry out altogether, and any other text is sent as given, which lets a test write under
    // another device's path.
    const std::string device = deviceOption.value_or(central);
    if (!device.empty()) options["device"] = sdbus::Variant(sdbus::ObjectPath(device));
    try {
        // Waits for the application's answer for both write types, so a test also sees the error
        // of a command, which the phone route would drop.
        impl_->appProxy(owner, c->path)
            ->callMethod("WriteValue")
            .onInterface(kCharacteristic)
            .withArguments(value, options);
    } catch (const sdbus::Error& error) {
        return error.getName();
    }
    return std::nullopt;
}

// The offset is passed on for the application to apply; the bytes come back exactly as it returned
// them. The variant holds the bytes on success and an error name or text otherwise.
std::variant<FakeBluez::Bytes, std::string> FakeBluez::read(const std::string& central,
                                                            const std::string& uuid, uint16_t offset) {
    std::string owner;
    const auto c = impl_->characteristic(uuid, &owner);
    if (!c) return std::string("no such characteristic");
    try {
        Bytes value;
        impl_->appProxy(owner, c->path)
            ->callMethod("ReadValue")
            .onInterface(kCharacteristic)
            .withArguments(Options{{"device", sdbus::Variant(sdbus::ObjectPath(central))},
                                   {"offset", sdbus::Variant(offset)},
                                   {"mtu", sdbus::Variant(mtu)}})
            .storeResultsTo(value);
        return value;
    } catch (const sdbus::Error& error) {
        return error.getName();
    }
}

// Collects up to `count` notifications and removes them from the queue or socket. Fewer come back
// when the limit passes or the socket closes, and a central with no subscription gets an empty
// list without waiting.
std::vector<FakeBluez::Bytes> FakeBluez::notifications(const std::string& central, const std::string& uuid,
                                                       std::size_t count, std::chrono::milliseconds limit) {
    std::vector<Bytes> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(impl_->mutex);
    auto& c = impl_->centrals[central];
    if (c.startNotified.contains(uuid)) {
        while (out.size() < count) {
            auto& queue = c.signalled[uuid];
            // The queue is checked again after a timeout so that a value arriving right at the
            // deadline is still taken. A wake-up meant for another waiter leaves the queue empty
            // and simply loops. With one value queued and a count of 2, the first is taken at once
            // and the wait is for the second.
            if (queue.empty() && impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                queue.empty())
                break;
            while (!queue.empty() && out.size() < count) {
                out.push_back(std::move(queue.front()));
                queue.pop_front();
            }
        }
        return out;
    }
    const auto it = c.fds.find(uuid);
    if (it == c.fds.end()) return out;
    const int fd = it->second;
    // The poll below may last the whole limit, and the event loop and readers need the mutex
    // meanwhile.
    lock.unlock();
    while (out.size() < count) {
        // Recomputed from one deadline, so the limit bounds the total and not each message. A
        // remainder below one millisecond truncates to zero and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        uint8_t buffer[1024];
        // In the shared model another duplicate may take the message between the poll and this
        // call. Without MSG_DONTWAIT the read would then block past the deadline.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        out.emplace_back(buffer, buffer + n);
    }
    return out;
}

// Ends the link from the central's side, so it does not count as a request of the application's;
// only a Disconnect call over the bus raises disconnectRequests().
void FakeBluez::disconnect(const std::string& central) {
    impl_->setCentralConnected(central, false);
}

bool FakeBluez::connected(const std::string& central) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->centrals.find(central);
    return it != impl_->centrals.end() && it->second.connected;
}

int FakeBluez::disconnectRequests(const std::string& central) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->centrals.find(central);
    return it == impl_->centrals.end() ? 0 : it->second.disconnectRequests;
}

// Sets up the phone's view of the application, replacing any earlier peripheral. Nothing is
// exported or announced until the next StartDiscovery. The path returned is the device's on hci1,
// not the central's on hci0.
std::string FakeBluez::addPeripheral(const std::string& address, const std::string& name,
                                     const std::string& centralAddress) {
    const std::string central = impl_->addCentral(centralAddress);
    // addCentral() creates centrals connected, but this link comes up only when the phone calls
    // Connect. A central that was already in use also loses its subscriptions here.
    impl_->setCentralConnected(central, false);
    std::lock_guard lock(impl_->mutex);
    Impl::Peripheral p;
    p.path = devicePath(phoneAdapter, address);
    p.address = address;
    p.name = name;
    p.central = central;
    impl_->peripheral = std::move(p);
    return impl_->peripheral->path;
}

bool FakeBluez::phoneDiscovering() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->discovering;
}

// The UUIDs of the last SetDiscoveryFilter; stopping discovery does not clear them.
std::vector<std::string> FakeBluez::phoneFilter() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->filter;
}

} // namespace velto::test
