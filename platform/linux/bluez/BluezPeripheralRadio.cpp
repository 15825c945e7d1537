/*
 * Publishes one GATT service and one advertisement through BlueZ over D-Bus, and passes
 * subscriptions and writes from centrals to a delegate. A manager posts its calls to the bus's
 * strand, where a registration owns the exported objects and talks to BlueZ; results travel back
 * as closures posted to the delegate's executor. Notifications take a shorter path: they run on
 * the caller's thread and write straight to a socket shared with BlueZ, or fall back to a property
 * signal. A mutex guards the subscription tables both sides touch, while the rest of the serving
 * state stays on the strand. One central is served at a time, and its place is free again once its
 * last subscription ends.
 */
#include "platform/linux/bluez/BluezPeripheralRadio.h"

#include "net/VeltoLog.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace velto {

namespace {

using Bytes = std::vector<uint8_t>;
using Options = BluezBus::Properties;

// BlueZ reads the name of a D-Bus error to choose what the central is told, so the choice of name
// matters more than the message beside it.
constexpr const char* kNotPermitted = "org.bluez.Error.NotPermitted";
constexpr const char* kFailed = "org.bluez.Error.Failed";
constexpr const char* kInvalidOffset = "org.bluez.Error.InvalidOffset";
// Not a name BlueZ knows, so the central gets the attribute protocol's "unlikely error".
constexpr const char* kNoLink = "com.velto.Error.NoLink";
// The attribute protocol's default MTU.
constexpr uint16_t kDefaultMTU = 23;

// This text reaches the delegate as the failure reason of serviceAdded and advertisingStarted. An
// error without a message gives its bare name, with no trailing colon.
std::string describe(const sdbus::Error& error) {
    return error.getMessage().empty() ? error.getName() : error.getName() + ": " + error.getMessage();
}

// BlueZ takes access rights as strings, not as a bit mask. Read and notify together give {"read",
// "notify"}; bits not tested here are dropped silently.
std::vector<std::string> flagsOf(uint8_t properties) {
    std::vector<std::string> flags;
    if (properties & GattProperty::read) flags.emplace_back("read");
    if (properties & GattProperty::writeWithoutResponse) flags.emplace_back("write-without-response");
    if (properties & GattProperty::write) flags.emplace_back("write");
    if (properties & GattProperty::notify) flags.emplace_back("notify");
    return flags;
}

// A notification spends three bytes of the MTU on its opcode and attribute handle. The default MTU
// of 23 leaves 20 bytes for the value; an MTU of 3 or less gives 0, where the bare subtraction
// would wrap to a huge size.
std::size_t updateLengthFor(uint16_t mtu) {
    return mtu > 3 ? std::size_t(mtu - 3) : 0;
}

// Both spellings of the key are tried, lower case first. With neither present the default of 23
// applies, so the central is credited with 20 bytes per notification.
uint16_t mtuOf(const Options& options) {
    if (auto mtu = entryOf<uint16_t>(options, "mtu")) return *mtu;
    if (auto mtu = entryOf<uint16_t>(options, "MTU")) return *mtu;
    return kDefaultMTU;
}

// The central a call comes from; older BlueZ does not name it.
std::string deviceOf(const Options& options) {
    // An empty result means the central is unknown. admit() and dismiss() both test for it, so it
    // must not be replaced by a placeholder name.
    if (auto device = entryOf<sdbus::ObjectPath>(options, "device")) return *device;
    return {};
}

} // namespace

// One registration with BlueZ: the application, the advertisement and the notification channels of one
// manager. Lives on the bus's strand, except notify(), which any thread may call.
class BluezRegistration final : public std::enable_shared_from_this<BluezRegistration> {
public:
    BluezRegistration(std::shared_ptr<BluezBus> bus, std::string adapter, std::string path,
                      std::weak_ptr<PeripheralRadioDelegate> delegate, asio::any_io_executor executor)
        : bus_(std::move(bus))
        , configuredAdapter_(std::move(adapter))
        , path_(std::move(path))
        , delegate_(std::move(delegate))
        , executor_(std::move(executor)) {}

    // The pointer is const and set at construction, so the manager can use it from its own thread
    // to post work.
    const std::shared_ptr<BluezBus>& bus() const { return bus_; }
    RadioState reportedState() const { return reported_.load(); }
    // One-way switch that may be thrown from outside the strand. From then on report() drops what
    // it is given, including closures already queued on the executor.
    void detach() { detached_ = true; }

    // ---- On the bus's strand
    void begin() {
        // Kept apart from the constructor because weak_from_this() works only once a shared_ptr
        // owns the object. The weak capture stops the bus's watcher from keeping the registration
        // alive.
        watch_ = bus_->watch([weak = weak_from_this()](const BluezBus::Change& change) {
            if (auto self = weak.lock()) self->busChanged(change);
        });
        // The bus may have loaded its objects before the watch was set, in which case no change
        // would announce the present state.
        refreshState();
    }

    void shutdown() {
        // Both withdrawals go through adapterProxy_, so the proxy has to outlive them and is reset
        // afterwards.
        stopAdvertising();
        removeAllServices();
        bus_->unwatch(watch_);
        adapterProxy_.reset();
        disconnecting_.clear();
    }

    void addService(GattServiceSpec service) {
        // The old objects go before the adapter is looked up, so a failed call leaves no service
        // exported. It also frees the object paths, which are the same for each service this
        // registration exports.
        removeObjects();
        const auto adapter = chosenAdapter();
        if (!adapter) {
            report([](PeripheralRadioDelegate& d) { d.serviceAdded("no Bluetooth adapter"); });
            return;
        }
        // The tree must be complete before RegisterApplication is sent, because BlueZ answers that
        // call by reading the objects below path_.
        exportService(service);
        registeredAdapter_ = *adapter;
        adapterProxy_ = bus_->proxy(*adapter);
        // Marks this attempt. If addService() or removeAllServices() runs before the reply comes,
        // generation_ has moved on and the handler returns without reporting. With attempt 4
        // pending, a removal makes it 5 and the reply to 4 is ignored.
        const uint64_t generation = ++generation_;
        adapterProxy_->callMethodAsync("RegisterApplication")
            .onInterface(BluezBus::gattManagerInterface)
            .withArguments(sdbus::ObjectPath(path_), Options{})
            .uponReplyInvoke([weak = weak_from_this(), generation](const sdbus::Error* error) {
                auto self = weak.lock();
                if (!self || generation != self->generation_) return;
                std::optional<std::string> failure;
                if (error) failure = describe(*error);
                self->applicationRegistered_ = !error;
                self->report([failure](PeripheralRadioDelegate& d) { d.serviceAdded(failure); });
            });
    }

    void removeAllServices() {
        // Raised even when nothing is exported, so that a RegisterApplication reply still on its
        // way is not reported as a service being added.
        ++generation_;
        // A connection that broke takes the registration with it: there is no one to ask.
        if (adapterProxy_ && !objects_.empty() && !bus_->broken()) {
            adapterProxy_->callMethodAsync("UnregisterApplication")
                .onInterface(BluezBus::gattManagerInterface)
                .withArguments(sdbus::ObjectPath(path_))
                .uponReplyInvoke([](const sdbus::Error*) {});
        }
        applicationRegistered_ = false;
        removeObjects();
    }

    void startAdvertising(AdvertisementSpec advertisement) {
        // The advertisement object has one fixed path per registration, so the earlier one must be
        // gone before createObject() claims the path again.
        stopAdvertising();
        const auto adapter = chosenAdapter();
        if (!adapter) {
            report([](PeripheralRadioDelegate& d) { d.advertisingStarted("no Bluetooth adapter"); });
            return;
        }
        // An advertisement can start before a service was added, or after the choice of adapter
        // changed, so the proxy may be absent or point at another adapter.
        if (!adapterProxy_ || registeredAdapter_ != *adapter) {
            adapterProxy_ = bus_->proxy(*adapter);
            registeredAdapter_ = *adapter;
        }
        std::vector<std::string> uuids;
        for (const auto& uuid : advertisement.serviceUUIDs)
            uuids.push_back(bluezUUID(uuid));
        const std::string path = path_ + "/advertisement";
        advertisement_ = sdbus::createObject(bus_->connection(), path);
        const char* iface = BluezBus::advertisementInterface;
        // The getters hold copies of the values, since BlueZ reads the properties after this
        // method has returned and the advertisement argument is gone.
        advertisement_->registerProperty("Type").onInterface(iface).withGetter(
            [] { return std::string("peripheral"); });
        advertisement_->registerProperty("ServiceUUIDs").onInterface(iface).withGetter([uuids] {
            return uuids;
        });
        advertisement_->registerProperty("LocalName")
            .onInterface(iface)
            .withGetter([name = advertisement.localName] { return name; });
        advertisement_->registerMethod("Release").onInterface(iface).implementedAs([] {});
        advertisement_->finishRegistration();
        // Same guard as generation_, but counted separately: replacing the service must not
        // silence the reply to an advertisement, nor the other way round.
        const uint64_t generation = ++advertisingGeneration_;
        adapterProxy_->callMethodAsync("RegisterAdvertisement")
            .onInterface(BluezBus::advertisingManagerInterface)
            .withArguments(sdbus::ObjectPath(path), Options{})
            .uponReplyInvoke([weak = weak_from_this(), generation](const sdbus::Error* error) {
                auto self = weak.lock();
                if (!self || generation != self->advertisingGeneration_) return;
                std::optional<std::string> failure;
                if (error) failure = describe(*error);
                self->report([failure](PeripheralRadioDelegate& d) { d.advertisingStarted(failure); });
            });
    }

    void stopAdvertising() {
        // Comes before the early return, so a late RegisterAdvertisement reply is ignored even if
        // the object has already been dropped, as busChanged() does when the connection is lost.
        ++advertisingGeneration_;
        if (!advertisement_) return;
        if (adapterProxy_ && !bus_->broken()) {
            adapterProxy_->callMethodAsync("UnregisterAdvertisement")
                .onInterface(BluezBus::advertisingManagerInterface)
                .withArguments(sdbus::ObjectPath(path_ + "/advertisement"))
                .uponReplyInvoke([](const sdbus::Error*) {});
        }
        advertisement_.reset();
    }

    // ---- From any thread
    NotifyOutcome notify(std::span<const uint8_t> value, const BLEUUID& characteristic,
                         const CentralID& central) {
        // Held through the send. Code that closes a channel's descriptor first takes the channel
        // out of the map under this mutex, so a descriptor found here is still open and its number
        // cannot have been reused for another file.
        std::lock_guard lock(mutex_);
        // A central that is no longer served: its subscription is ending and its link with it.
        if (!servedID_ || *servedID_ != central) return NotifyOutcome::failed;
        const auto it = channels_.find(characteristic);
        if (it == channels_.end()) {
            // No socket, so the subscription must have come through StartNotify. The bytes are
            // copied because the span is valid only during this call, and "taken" here means
            // queued on the strand, before the signal goes out.
            if (!signalled_.contains(characteristic)) return NotifyOutcome::failed;
            bus_->post(
                [self = shared_from_this(), characteristic, bytes = Bytes(value.begin(), value.end())] {
                    self->emitValue(characteristic, bytes);
                });
            return NotifyOutcome::taken;
        }
        auto& channel = it->second;
        // The socket is of the sequenced-packet kind: a value goes in whole or not at all, so
        // there is no partial write to continue. MSG_NOSIGNAL turns a closed peer into an error
        // return where SIGPIPE would otherwise end the process.
        if (::send(channel.fd, value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return NotifyOutcome::taken;
        // Hung up: nothing reaches the central any more; the hang-up ends the subscription.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return NotifyOutcome::failed;
        // One wait per channel is enough. Further sends that find the socket full return noRoom
        // without posting another, until awaitRoom() clears the flag. The id lets the posted call
        // notice that the channel was replaced meanwhile.
        if (!channel.awaitingRoom) {
            channel.awaitingRoom = true;
            bus_->post([self = shared_from_this(), characteristic, id = channel.id] {
                self->awaitRoom(characteristic, id);
            });
        }
        return NotifyOutcome::noRoom;
    }

    // ---- On the bus's strand

    // Lets go of the central and has BlueZ drop its connection. With BlueZ 5.66 (Debian 12) the notification
    // socket of a characteristic is shared by every subscribed central and later subscriptions never reach
    // us, so closing the served central's sockets is also what lets BlueZ ask again for the next one.
    void dismiss(const CentralID& central) {
        // Ended quietly: the delegate gets no centralUnsubscribed for a central that was
        // dismissed.
        if (served_ && served_->identifier == central) endServed(false);
        // Without a name from BlueZ there is no device to disconnect.
        if (central.empty() || !bus_->bluezPresent()) return;
        // The map keeps the proxy alive while the call is pending. A number as key, and not the
        // device path, lets two overlapping calls for one central hold separate proxies.
        const uint64_t id = ++nextDisconnect_;
        auto& device = disconnecting_[id];
        device = bus_->proxy(central);
        device->callMethodAsync("Disconnect")
            .onInterface(BluezBus::deviceInterface)
            .uponReplyInvoke([weak = weak_from_this(), id](const sdbus::Error*) {
                // Already gone (NotConnected) is as good as disconnected. The proxy goes after its reply
                // handler has returned.
                auto self = weak.lock();
                // The registration went away and took the map and its proxies with it, so nothing
                // is left to erase.
                if (!self) return;
                asio::post(self->bus_->strand(), [weak, id] {
                    if (auto self = weak.lock()) self->disconnecting_.erase(id);
                });
            });
    }

private:
    // Held by unique_ptr in objects_, so pointers from find() stay valid while the vector grows.
    // The specification's own value answers ReadValue, whereas the value below belongs to
    // notifications.
    struct Characteristic {
        GattCharacteristicSpec spec;
        std::string path;
        std::unique_ptr<sdbus::IObject> object;
        // The value last notified through PropertiesChanged.
        Bytes value;
    };
    // An AcquireNotify socket: our end, written by notify() under the mutex.
    struct Channel {
        // Tells this socket from a later one for the same characteristic. Numbers start at 1,
        // which leaves 0 free for channelID() to mean that there is no channel.
        uint64_t id = 0;
        // A copy of the number the descriptor owns, kept so that notify() can send without
        // touching the descriptor object. Closing the descriptor is what closes it.
        int fd = -1;
        // Set by the first send that finds the socket full and cleared when the socket takes data
        // again; guarded by the mutex.
        bool awaitingRoom = false;
        // Waits on the socket; touched only on the strand.
        std::shared_ptr<asio::posix::stream_descriptor> descriptor;
    };

    template <typename F> void report(F f) {
        // Checked here to save a post and again in the closure, because detach() may come between
        // the two. The closure owns the registration, so the flag and the delegate pointer are
        // still there when it runs.
        if (detached_) return;
        asio::post(executor_, [self = shared_from_this(), f = std::move(f)]() mutable {
            if (self->detached_) return;
            if (auto d = self->delegate_.lock()) f(*d);
        });
    }

    // ---- The adapter and its state

    std::optional<std::string> chosenAdapter() const {
        const auto suitable = [this](const std::string& path) {
            const auto object = bus_->objects().find(path);
            if (object == bus_->objects().end()) return false;
            const auto& interfaces = object->second;
            return interfaces.contains(BluezBus::adapterInterface) &&
                   interfaces.contains(BluezBus::gattManagerInterface) &&
                   interfaces.contains(BluezBus::advertisingManagerInterface);
        };
        // A configured adapter is binding: if it is missing or lacks one of the three interfaces,
        // the result is empty even when another adapter would do. With no configured name the
        // first suitable one in the bus's map is taken.
        if (!configuredAdapter_.empty()) {
            if (suitable(configuredAdapter_)) return configuredAdapter_;
            return std::nullopt;
        }
        for (const auto& [path, interfaces] : bus_->objects())
            if (suitable(path)) return path;
        return std::nullopt;
    }

    // The radio's state, and why Bluetooth LE cannot be served when it cannot.
    struct Availability {
        RadioState state = RadioState::unknown;
        // Set together with the unsupported state and empty otherwise. A radio that is merely
        // switched off carries no reason.
        std::optional<std::string> unavailable;
        // Compares the reason as well as the state, so refreshState() also notices when just the
        // reason changes.
        bool operator==(const Availability&) const = default;
    };

    Availability currentAvailability() const {
        // Without the bus or without BlueZ there is no radio to speak of: not powered off, but unavailable.
        if (bus_->broken()) return {RadioState::unsupported, "the connection to the system bus broke"};
        if (!bus_->loaded()) return {};
        if (!bus_->bluezPresent()) return {RadioState::unsupported, "BlueZ is not running"};
        const auto adapter = chosenAdapter();
        if (!adapter)
            return {RadioState::unsupported, "no Bluetooth adapter can publish and advertise (BlueZ 5.50 or "
                                             "later with the LE advertising manager is needed)"};
        // A missing Powered property counts as off.
        const auto powered = bus_->property<bool>(*adapter, BluezBus::adapterInterface, "Powered");
        return {powered.value_or(false) ? RadioState::poweredOn : RadioState::poweredOff, std::nullopt};
    }

    void refreshState() {
        // Safe to call after each bus change, since an unchanged result ends here. If BlueZ stops,
        // the delegate gets radioUnavailable and then radioStateChanged; if the bus then breaks,
        // the state is still unsupported and just the new reason is sent. Before loading, the
        // result equals the initial last_ and nothing is sent.
        const Availability now = currentAvailability();
        if (now == last_) return;
        const bool stateChanged = now.state != last_.state;
        last_ = now;
        // Done before the state is reported, so the unsubscriptions are queued ahead of the state
        // change that caused them.
        if (now.state != RadioState::poweredOn) endServed(true);
        if (now.unavailable)
            report([reason = *now.unavailable](PeripheralRadioDelegate& d) { d.radioUnavailable(reason); });
        if (!stateChanged) return;
        // Stored from the delegate's executor, right before the callback, so state() does not run
        // ahead of what the delegate has been told.
        report([self = shared_from_this(), state = now.state](PeripheralRadioDelegate& d) {
            self->reported_ = state;
            d.radioStateChanged(state);
        });
    }

    void busChanged(const BluezBus::Change& change) {
        using Kind = BluezBus::Change::Kind;
        // The connection has gone and BlueZ's side with it, so the advertisement is dropped here
        // without an unregister call. refreshState() below then ends the served central.
        if (change.kind == Kind::lost) {
            applicationRegistered_ = false;
            advertisement_.reset();
        }
        // The identifier of a central is its BlueZ device path, which is why it can be compared
        // with the path that changed. An empty identifier matches nothing, so such a central is
        // ended by other means, such as StopNotify or the radio going away.
        if (served_ && !served_->identifier.empty() && change.path == served_->identifier &&
            change.interface == BluezBus::deviceInterface) {
            // If the property cannot be read, the device counts as disconnected.
            const auto connected = bus_->property<bool>(change.path, BluezBus::deviceInterface, "Connected");
            if (change.kind == Kind::removed || !connected.value_or(false)) endServed(true);
        }
        refreshState();
    }

    // ---- The served central

    // The central a subscription or write comes from, when it may be served; logs a refusal otherwise.
    std::optional<GattCentral> admit(const std::string& device, uint16_t mtu) {
        // Admission reserves nothing: the place is taken by serve(), which the two subscription
        // calls use and write() does not. A central may therefore write without becoming the
        // served one.
        if (!served_) return GattCentral{device, updateLengthFor(mtu)};
        // Without names from BlueZ there is no telling centrals apart.
        if (served_->identifier.empty() || device.empty() || device == served_->identifier) return *served_;
        // The set limits the log to one line per refused device, until serve() clears it for the
        // next central.
        if (refused_.insert(device).second)
            VeltoLog::ble("peripheral: refused a second central - BlueZ notifies every subscriber alike, so "
                          "one central is served at a time");
        return std::nullopt;
    }

    void serve(const GattCentral& central) {
        // Does nothing while a central is served, so a second subscription can call it without
        // changing the identity or update length on record.
        if (served_) return;
        served_ = central;
        refused_.clear();
        std::lock_guard lock(mutex_);
        // served_ belongs to the strand, so notify() needs its own copy under the mutex. The two
        // must be set and cleared together.
        servedID_ = central.identifier;
    }

    // The served central has gone (or is sent away): every subscription of it ends.
    void endServed(bool tell) {
        if (!served_) return;
        // Copied because served_ is reset before the reports that name the central are made.
        const GattCentral central = *served_;
        std::vector<BLEUUID> ended;
        std::vector<std::shared_ptr<asio::posix::stream_descriptor>> closing;
        {
            // The tables are emptied under the mutex and the sockets closed after it is released.
            // From the moment the lock is dropped notify() answers "failed", so it cannot reach a
            // socket that is being closed.
            std::lock_guard lock(mutex_);
            for (auto& [uuid, channel] : channels_) {
                ended.push_back(uuid);
                closing.push_back(channel.descriptor);
            }
            for (const auto& uuid : signalled_)
                ended.push_back(uuid);
            channels_.clear();
            signalled_.clear();
            servedID_.reset();
        }
        for (auto& descriptor : closing) {
            // Closing also cancels the waits on the descriptor. Their handlers get
            // operation_aborted and return, so they do not end the subscription a second time.
            boost::system::error_code ignored;
            descriptor->close(ignored);
        }
        served_.reset();
        if (!tell) return;
        for (const auto& uuid : ended)
            report([central, uuid](PeripheralRadioDelegate& d) { d.centralUnsubscribed(central, uuid); });
    }

    // One subscription ended; the central stays served while it holds another. BlueZ 5.66 also calls
    // StopNotify when the last of the centrals sharing a characteristic's socket leaves after the socket has
    // gone: that ends nothing of the served central.
    void endSubscription(const BLEUUID& uuid) {
        // Reached from StopNotify and from the hang-up of a socket. Whichever comes second finds
        // the characteristic in neither table and returns, so the delegate hears of one end.
        std::shared_ptr<asio::posix::stream_descriptor> closing;
        bool remaining = false;
        {
            std::lock_guard lock(mutex_);
            bool held = false;
            if (auto it = channels_.find(uuid); it != channels_.end()) {
                closing = it->second.descriptor;
                channels_.erase(it);
                held = true;
            }
            // The erase stands on the left on purpose: with the operands swapped, a held channel
            // would short-circuit the expression and leave the entry in signalled_.
            held = signalled_.erase(uuid) > 0 || held;
            if (!held) return;
            remaining = !channels_.empty() || !signalled_.empty();
            // With two subscriptions, ending one leaves the identity in place and notify() goes on
            // working for the other; ending the second clears servedID_ here and served_ below.
            if (!remaining) servedID_.reset();
        }
        if (closing) {
            boost::system::error_code ignored;
            closing->close(ignored);
        }
        if (!served_) return;
        const GattCentral central = *served_;
        if (!remaining) served_.reset();
        report([central, uuid](PeripheralRadioDelegate& d) { d.centralUnsubscribed(central, uuid); });
    }

    // ---- The object tree

    void exportService(const GattServiceSpec& service) {
        auto& connection = bus_->connection();
        root_ = sdbus::createObject(connection, path_);
        // BlueZ finds the service and its characteristics through the object manager on this root,
        // so both have to lie below path_.
        root_->addObjectManager();
        root_->finishRegistration();
        const std::string servicePath = path_ + "/service0";
        // Worked out before the characteristics exist, because the service lists them in a
        // property. For the first manager the first two are /com/velto/ble/app1/service0/char0 and
        // /com/velto/ble/app1/service0/char1.
        std::vector<sdbus::ObjectPath> characteristicPaths;
        for (std::size_t i = 0; i < service.characteristics.size(); ++i)
            characteristicPaths.emplace_back(fmt::format("{}/char{}", servicePath, i));

        serviceObject_ = sdbus::createObject(connection, servicePath);
        const char* serviceIface = BluezBus::gattServiceInterface;
        serviceObject_->registerProperty("UUID")
            .onInterface(serviceIface)
            .withGetter([uuid = bluezUUID(service.uuid)] { return uuid; });
        serviceObject_->registerProperty("Primary")
            .onInterface(serviceIface)
            .withGetter([primary = service.primary] { return primary; });
        serviceObject_->registerProperty("Characteristics")
            .onInterface(serviceIface)
            .withGetter([characteristicPaths] { return characteristicPaths; });
        serviceObject_->finishRegistration();

        for (std::size_t i = 0; i < service.characteristics.size(); ++i) {
            auto c = std::make_unique<Characteristic>();
            c->spec = service.characteristics[i];
            c->path = characteristicPaths[i];
            exportCharacteristic(*c, servicePath);
            objects_.push_back(std::move(c));
        }
    }

    void exportCharacteristic(Characteristic& c, const std::string& servicePath) {
        // The callbacks hold a weak pointer and the UUID, not a reference to the characteristic.
        // They look it up at each call, and since the registration owns these objects, a shared
        // pointer here would form a cycle that keeps both alive.
        auto weak = weak_from_this();
        const BLEUUID uuid = c.spec.uuid;
        const char* iface = BluezBus::gattCharacteristicInterface;
        c.object = sdbus::createObject(bus_->connection(), c.path);
        auto& object = *c.object;
        object.registerProperty("UUID").onInterface(iface).withGetter(
            [text = bluezUUID(uuid)] { return text; });
        object.registerProperty("Service").onInterface(iface).withGetter(
            [servicePath] { return sdbus::ObjectPath(servicePath); });
        object.registerProperty("Flags").onInterface(iface).withGetter(
            [flags = flagsOf(c.spec.properties)] { return flags; });
        if (c.spec.properties & GattProperty::notify) {
            // Its presence tells BlueZ to hand notifications over through AcquireNotify.
            object.registerProperty("NotifyAcquired").onInterface(iface).withGetter([weak, uuid] {
                auto self = weak.lock();
                if (!self) return false;
                // channels_ is shared with notify(), so even this read needs the mutex.
                std::lock_guard lock(self->mutex_);
                return self->channels_.contains(uuid);
            });
            // Also the source of the PropertiesChanged signal: emitting it makes the library call
            // this getter, so emitValue() has to store the new bytes first.
            object.registerProperty("Value").onInterface(iface).withGetter([weak, uuid] {
                auto self = weak.lock();
                auto* c = self ? self->find(uuid) : nullptr;
                return c ? c->value : Bytes{};
            });
            object.registerMethod("AcquireNotify")
                .onInterface(iface)
                .withInputParamNames("options")
                .withOutputParamNames("fd", "mtu")
                .implementedAs([weak, uuid](Options options) -> std::tuple<sdbus::UnixFd, uint16_t> {
                    auto self = weak.lock();
                    if (!self) throw sdbus::Error(kFailed, "gone");
                    return self->acquireNotify(uuid, options);
                });
            object.registerMethod("StartNotify").onInterface(iface).implementedAs([weak, uuid] {
                if (auto self = weak.lock()) self->startNotify(uuid);
            });
            object.registerMethod("StopNotify").onInterface(iface).implementedAs([weak, uuid] {
                if (auto self = weak.lock()) self->endSubscription(uuid);
            });
        }
        object.registerMethod("ReadValue")
            .onInterface(iface)
            .withInputParamNames("options")
            .withOutputParamNames("value")
            .implementedAs([weak, uuid](Options options) -> Bytes {
                // Serves the fixed value from the specification; a characteristic without one is
                // refused. An offset equal to the size is valid and yields an empty result: for a
                // 10-byte value, 10 returns nothing and 11 is an invalid offset.
                auto self = weak.lock();
                auto* c = self ? self->find(uuid) : nullptr;
                if (!c || !c->spec.value) throw sdbus::Error(kNotPermitted, "not readable");
                const std::size_t offset = entryOf<uint16_t>(options, "offset").value_or(0);
                if (offset > c->spec.value->size()) throw sdbus::Error(kInvalidOffset, "beyond the value");
                return Bytes(c->spec.value->begin() + std::ptrdiff_t(offset), c->spec.value->end());
            });
        object.registerMethod("WriteValue")
            .onInterface(iface)
            .withInputParamNames("value", "options")
            .implementedAs([weak, uuid](sdbus::Result<>&& result, Bytes value, Options options) {
                // Taking a Result makes the method asynchronous: the D-Bus reply is sent when the
                // delegate has answered, not when this handler returns.
                auto self = weak.lock();
                if (!self) {
                    result.returnError(sdbus::Error(kFailed, "gone"));
                    return;
                }
                self->write(uuid, std::move(result), std::move(value), options);
            });
        object.finishRegistration();
    }

    // Returns the first match, so the characteristics of a service need distinct UUIDs. The
    // pointer is good until removeObjects() runs and should not be kept beyond the current strand
    // call.
    Characteristic* find(const BLEUUID& uuid) {
        for (auto& c : objects_)
            if (c->spec.uuid == uuid) return c.get();
        return nullptr;
    }

    void removeObjects() {
        // Subscriptions end first, without telling the delegate, so no channel remains for a
        // characteristic that is about to disappear.
        endServed(false);
        objects_.clear();
        serviceObject_.reset();
        root_.reset();
    }

    // ---- Calls from BlueZ

    std::tuple<sdbus::UnixFd, uint16_t> acquireNotify(const BLEUUID& uuid, const Options& options) {
        const uint16_t mtu = mtuOf(options);
        // Throwing makes the library send an error reply. Both throws come before serve(), so a
        // refused or failed call does not claim the place for a central.
        const auto central = admit(deviceOf(options), mtu);
        // Failed, not NotPermitted: BlueZ would fall back to StartNotify for the latter.
        if (!central) throw sdbus::Error(kFailed, "another central is being served");
        int fds[2];
        // Sequenced packets keep message boundaries, so one send is one notification for BlueZ.
        // Non-blocking mode matters because notify() runs on its caller's thread and must not
        // stall it.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw sdbus::Error(kFailed, "no socket for notifications");
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &BluezPeripheralRadio::notifySendBuffer,
                     sizeof BluezPeripheralRadio::notifySendBuffer);
        serve(*central);
        // Bound to the strand, so the wait handlers run there and can touch served_ and the object
        // list without a lock. From here on the descriptor owns our end of the pair.
        auto descriptor = std::make_shared<asio::posix::stream_descriptor>(bus_->strand(), fds[0]);
        const uint64_t id = ++nextChannel_;
        std::shared_ptr<asio::posix::stream_descriptor> replaced;
        {
            // A repeated AcquireNotify swaps the channel in one step under the mutex: notify()
            // sees either the old socket or the new one. The old descriptor is closed after that,
            // when no sender can find it.
            std::lock_guard lock(mutex_);
            auto& channel = channels_[uuid];
            replaced = channel.descriptor;
            channel = Channel{id, fds[0], false, descriptor};
        }
        if (replaced) {
            boost::system::error_code ignored;
            replaced->close(ignored);
        }
        watchHangUp(uuid, id, descriptor);
        // Sent after the channel is in place, so a delegate that answers the subscription with a
        // value finds a socket to write to.
        report(
            [central = *central, uuid](PeripheralRadioDelegate& d) { d.centralSubscribed(central, uuid); });
        // The returned object owns BlueZ's end and closes our copy of it once the reply is done.
        // This matters for watchHangUp(): while a copy stayed open here, BlueZ closing its own
        // would not show as a hang-up.
        return {sdbus::UnixFd(fds[1], sdbus::adopt_fd), mtu};
    }

    void startNotify(const BLEUUID& uuid) {
        // BlueZ names no central here: the served one, or whoever it is.
        const auto central = served_ ? *served_ : GattCentral{{}, updateLengthFor(kDefaultMTU)};
        serve(central);
        {
            std::lock_guard lock(mutex_);
            signalled_.insert(uuid);
        }
        report([central, uuid](PeripheralRadioDelegate& d) { d.centralSubscribed(central, uuid); });
    }

    void write(const BLEUUID& uuid, sdbus::Result<>&& result, Bytes value, const Options& options) {
        auto* c = find(uuid);
        // WriteValue is exported for each characteristic whatever its flags, so the right to write
        // is checked here. This comes before admit(), which may log a refusal.
        if (!c || !(c->spec.properties & (GattProperty::write | GattProperty::writeWithoutResponse))) {
            result.returnError(sdbus::Error(kNotPermitted, "not writeable"));
            return;
        }
        const auto central = admit(deviceOf(options), mtuOf(options));
        if (!central) {
            result.returnError(sdbus::Error(kNotPermitted, "another central is being served"));
            return;
        }
        // A Result can be moved but not copied; the shared pointer lets the answer and the closure
        // it posts both refer to it.
        auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
        // The answer may be given on the delegate's side, so the reply is posted back to the bus.
        // The weak pointer keeps an answer that is held for long from prolonging the life of the
        // bus.
        GattWriteAnswer answer([weakBus = std::weak_ptr<BluezBus>(bus_), reply](std::optional<ATTResult> r) {
            auto bus = weakBus.lock();
            if (!bus) return;
            bus->post([reply, r] {
                // An answer without a result counts as success. Of the failures, writeNotPermitted
                // keeps its meaning for the central and the others share the "unlikely error".
                if (!r || *r == ATTResult::success)
                    reply->returnResults();
                else if (*r == ATTResult::writeNotPermitted)
                    reply->returnError(sdbus::Error(kNotPermitted, "write not permitted"));
                else
                    reply->returnError(sdbus::Error(kNoLink, "no link for this central"));
            });
        });
        std::vector<GattWriteRequest> batch{{*central, uuid, std::move(value)}};
        report([batch = std::move(batch), answer = std::make_shared<GattWriteAnswer>(std::move(answer))](
                   PeripheralRadioDelegate& d) mutable {
            d.writesReceived(std::move(batch), std::move(*answer));
        });
    }

    // ---- Notification sockets

    void watchHangUp(const BLEUUID& uuid, uint64_t id,
                     const std::shared_ptr<asio::posix::stream_descriptor>& d) {
        // A hang-up makes a socket readable, so waiting for input detects it. Such a wait fires
        // once and must be set again to go on watching. The handler holds the descriptor, which
        // keeps it valid for the checks below even after its channel was erased.
        d->async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this(), uuid, id, d](boost::system::error_code ec) {
                          auto self = weak.lock();
                          if (!self || ec == asio::error::operation_aborted || !d->is_open()) return;
                          uint8_t byte;
                          // Zero bytes mean the other end is closed, and errors other than
                          // "nothing there yet" are treated the same way.
                          const ssize_t n = ::recv(d->native_handle(), &byte, 1, MSG_DONTWAIT);
                          if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                              // Nothing is ever sent our way; whatever it was, keep watching.
                              self->watchHangUp(uuid, id, d);
                              return;
                          }
                          // If AcquireNotify replaced the channel in the meantime, the ids differ
                          // and this old hang-up must not end the new subscription.
                          if (self->channelID(uuid) == id) self->endSubscription(uuid);
                      });
    }

    uint64_t channelID(const BLEUUID& uuid) {
        std::lock_guard lock(mutex_);
        const auto it = channels_.find(uuid);
        return it == channels_.end() ? 0 : it->second.id;
    }

    void awaitRoom(const BLEUUID& uuid, uint64_t id) {
        std::shared_ptr<asio::posix::stream_descriptor> descriptor;
        {
            std::lock_guard lock(mutex_);
            const auto it = channels_.find(uuid);
            // The call was posted by notify(), so the channel may have been removed or replaced
            // before it ran. The new channel starts with its own cleared flag and needs nothing
            // from here.
            if (it == channels_.end() || it->second.id != id) return;
            descriptor = it->second.descriptor;
        }
        descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak = weak_from_this(), uuid, id](boost::system::error_code ec) {
                                   auto self = weak.lock();
                                   if (!self || ec == asio::error::operation_aborted) return;
                                   {
                                       std::lock_guard lock(self->mutex_);
                                       const auto it = self->channels_.find(uuid);
                                       if (it == self->channels_.end() || it->second.id != id) return;
                                       // Cleared before the delegate is told. It will probably
                                       // send at once, and if that fills the socket again notify()
                                       // must be able to ask for another wait, or the delegate
                                       // would not be called again.
                                       it->second.awaitingRoom = false;
                                   }
                                   // The callback names no characteristic, so a delegate with
                                   // several has to try the ones it has values waiting for.
                                   self->report(
                                       [](PeripheralRadioDelegate& d) { d.readyToUpdateSubscribers(); });
                               });
    }

    void emitValue(const BLEUUID& uuid, Bytes value) {
        // Posted by notify(), so the service may have been removed by the time it runs; the value
        // is then dropped.
        auto* c = find(uuid);
        if (!c || !c->object) return;
        c->value = std::move(value);
        c->object->emitPropertiesChangedSignal(BluezBus::gattCharacteristicInterface, {"Value"});
    }

    const std::shared_ptr<BluezBus> bus_;
    const std::string configuredAdapter_;
    const std::string path_;
    const std::weak_ptr<PeripheralRadioDelegate> delegate_;
    const asio::any_io_executor executor_;
    std::atomic<bool> detached_{false};
    // The state as the delegate has been told it, read on the delegate's executor.
    std::atomic<RadioState> reported_{RadioState::unknown};

    // On the strand.
    uint64_t watch_ = 0;
    // What the strand worked out last. It can be ahead of reported_, which changes when the
    // delegate's executor gets to the news.
    Availability last_;
    std::unique_ptr<sdbus::IProxy> adapterProxy_;
    // The adapter adapterProxy_ points at, whether it was set for a service or for an
    // advertisement.
    std::string registeredAdapter_;
    uint64_t generation_ = 0;
    uint64_t advertisingGeneration_ = 0;
    bool applicationRegistered_ = false;
    std::unique_ptr<sdbus::IObject> root_;
    std::unique_ptr<sdbus::IObject> serviceObject_;
    std::vector<std::unique_ptr<Characteristic>> objects_;
    std::unique_ptr<sdbus::IObject> advertisement_;
    // The strand's record of the central, including its update length. Empty means the next
    // subscriber may take the place.
    std::optional<GattCentral> served_;
    std::set<std::string> refused_;
    uint64_t nextChannel_ = 0;
    // Disconnect calls waiting for their reply.
    std::map<uint64_t, std::unique_ptr<sdbus::IProxy>> disconnecting_;
    uint64_t nextDisconnect_ = 0;

    // Shared with notify().
    std::mutex mutex_;
    // Mirror of the identifier in served_. An unset value means nobody is served, which differs
    // from an empty string: that is a central BlueZ did not name.
    std::optional<CentralID> servedID_;
    std::map<BLEUUID, Channel> channels_;
    // Subscriptions through StartNotify, notified with PropertiesChanged.
    std::set<BLEUUID> signalled_;
};

namespace {

// The manager the GATT server holds: its calls are carried to the bus's strand.
class BluezPeripheralManager final : public PeripheralManager {
public:
    explicit BluezPeripheralManager(std::shared_ptr<BluezRegistration> registration)
        : registration_(std::move(registration)) {}
    // Reports stop at once, while the withdrawal from BlueZ happens later on the strand. The
    // posted closure holds the registration, so it outlives the manager until shutdown() has run.
    ~BluezPeripheralManager() override {
        registration_->detach();
        registration_->bus()->post([r = registration_] { r->shutdown(); });
    }

    RadioState state() const override { return registration_->reportedState(); }
    // Returns before anything has happened; the outcome arrives through the delegate's
    // serviceAdded. startAdvertising() works the same way with advertisingStarted.
    void addService(GattServiceSpec service) override {
        registration_->bus()->post(
            [r = registration_, s = std::move(service)]() mutable { r->addService(std::move(s)); });
    }
    void removeAllServices() override {
        registration_->bus()->post([r = registration_] { r->removeAllServices(); });
    }
    void startAdvertising(AdvertisementSpec advertisement) override {
        registration_->bus()->post([r = registration_, a = std::move(advertisement)]() mutable {
            r->startAdvertising(std::move(a));
        });
    }
    void stopAdvertising() override {
        registration_->bus()->post([r = registration_] { r->stopAdvertising(); });
    }
    // Not posted like the others, because the caller needs the outcome at once to know whether to
    // keep the value and wait for readyToUpdateSubscribers.
    NotifyOutcome updateValue(std::span<const uint8_t> value, const BLEUUID& characteristic,
                              const CentralID& central) override {
        return registration_->notify(value, characteristic, central);
    }
    void dismiss(const CentralID& central) override {
        registration_->bus()->post([r = registration_, central] { r->dismiss(central); });
    }
    void detach() override { registration_->detach(); }

private:
    std::shared_ptr<BluezRegistration> registration_;
};

// Shared by the radios of the process, so two managers do not claim the same object path even when
// they are made on different threads.
std::atomic<uint64_t> nextApplication{1};

} // namespace

BluezPeripheralRadio::BluezPeripheralRadio(std::shared_ptr<BluezBus> bus, std::string adapter)
    : bus_(std::move(bus))
    , adapter_(std::move(adapter)) {}

std::shared_ptr<PeripheralManager>
BluezPeripheralRadio::makeManager(std::weak_ptr<PeripheralRadioDelegate> delegate,
                                  asio::any_io_executor executor) {
    const std::string path = fmt::format("/com/velto/ble/app{}", nextApplication++);
    auto registration =
        std::make_shared<BluezRegistration>(bus_, adapter_, path, std::move(delegate), std::move(executor));
    // Queued before the manager is handed out, so the watch and the first state check come ahead
    // of the work its caller posts.
    bus_->post([registration] { registration->begin(); });
    return std::make_shared<BluezPeripheralManager>(std::move(registration));
}

} // namespace velto
