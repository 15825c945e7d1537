/*
 * Drives one D-Bus connection from an asio strand and keeps a local copy of the objects BlueZ
 * publishes, so that properties are looked up without a call. Opening posts the start, which
 * subscribes to signals and then asks who owns BlueZ's name; the answer leads to a full load, and
 * later signals edit the copy. Replies and signals are handled inside the pump, which drains the
 * connection and then waits for the socket or for sd-bus's next deadline. Watchers hear of a
 * change after the copy holds it. The copy, the owner and the flags have no lock: they rely on the
 * strand.
 */
#include "platform/linux/bluez/BluezBus.h"

#include "net/VeltoLog.h"
#include "platform/linux/dbus/SystemBusWatch.h"

#include <boost/asio/strand.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>

namespace velto {

namespace {

// Serves both as the bus's own destination name and as its interface name.
constexpr const char* kBusName = "org.freedesktop.DBus";

} // namespace

// Changes only A to F, so "180A" becomes "180a": BlueZ writes UUIDs in lower case, and they are
// compared as text.
std::string bluezUUID(const BLEUUID& uuid) {
    std::string text = uuid.text();
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return text;
}

// An empty address means the system bus. A connection that cannot be made throws here, to the
// caller, before anything is posted.
std::shared_ptr<BluezBus> BluezBus::open(asio::any_io_executor executor, const std::string& address) {
    auto connection = address.empty() ? sdbus::createSystemBusConnection()
                                      : sdbus::createSessionBusConnectionWithAddress(address);
    auto bus = std::make_shared<BluezBus>(Token{}, std::move(executor), std::move(connection));
    // Not done in the constructor, where weak_from_this() is still empty. The handler holds the
    // bus itself, so it lives at least until it has started.
    asio::post(bus->strand_, [bus] {
        bus->start();
        bus->pump();
    });
    return bus;
}

BluezBus::BluezBus(Token, asio::any_io_executor executor, std::unique_ptr<sdbus::IConnection> connection)
    : strand_(asio::make_strand(std::move(executor)))
    , connection_(std::move(connection))
    , descriptor_(strand_)
    , timer_(strand_) {
    // A descriptor of our own onto the connection's socket: sd-bus closes its own when the connection fails,
    // and the number may be reused by then, so the reactor must not be left watching that number.
    const int fd = ::fcntl(connection_->getEventLoopPollData().fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "cannot watch the bus connection");
    // The descriptor owns the duplicate from here on and closes it.
    descriptor_.assign(fd);
}

BluezBus::~BluezBus() {
    boost::system::error_code ignored;
    // Closing cancels the waits. Their handlers find the weak pointer expired and do nothing.
    descriptor_.close(ignored);
    // Matches and proxies refer to the connection, so they are let go while it still exists.
    watchers_.clear();
    matches_.clear();
    rootProxy_.reset();
    busProxy_.reset();
}

std::unique_ptr<sdbus::IProxy> BluezBus::proxy(const std::string& path) {
    // The proxy borrows the connection and must not outlive this bus.
    return sdbus::createProxy(*connection_, service, path);
}

// ---- Driving the connection

void BluezBus::schedulePump() {
    // Requests made before the posted pump runs share it: three in a row post one handler.
    if (pumpScheduled_) return;
    pumpScheduled_ = true;
    asio::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before pumping, so that a request raised during the pump posts another.
        self->pumpScheduled_ = false;
        self->pump();
    });
}

void BluezBus::logFailure(const sdbus::Error& error) {
    VeltoLog::ble(fmt::format("bluez: a D-Bus call failed - {}", error.getMessage()));
}

void BluezBus::pump() {
    if (broken_) return;
    try {
        // Handles one message per turn until none is left. Messages sd-bus has already read into
        // its queue would not make the socket readable again, so waiting before the queue is empty
        // could leave them lying.
        while (connection_->processPendingRequest()) {
        }
        armWaits();
    } catch (const sdbus::Error& error) {
        // A broken connection stays broken: waiting on it again would only spin.
        VeltoLog::ble(fmt::format("bluez: the D-Bus connection failed - {}", error.getMessage()));
        // Set before the watchers are told; later pumps return at once.
        broken_ = true;
        boost::system::error_code ignored;
        descriptor_.close(ignored);
        timer_.cancel();
        owner_.reset();
        objects_.clear();
        // The copy counts as known and empty, not as still to come.
        loaded_ = true;
        // Even when BlueZ had gone before: the watchers learn that nothing will come back on this bus.
        tell({Change::Kind::lost, {}, {}, {}});
        // The watch asks whether the bus itself went, and says so where the user looks.
        SystemBusWatch::report("BlueZ's connection", error.getMessage());
    }
}

void BluezBus::armWaits() {
    // Asked afresh after each drain, since handling messages changes what sd-bus waits for.
    const auto poll = connection_->getEventLoopPollData();
    auto weak = weak_from_this();
    // The pump also runs from the timer and from posts, so the flag keeps a second read wait from
    // piling up on the first.
    if (!readArmed_) {
        readArmed_ = true;
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                               [weak](boost::system::error_code ec) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   self->readArmed_ = false;
                                   // Only a cancelled wait is ignored. After another error the
                                   // pump runs, so that sd-bus meets the failure itself and
                                   // reports it.
                                   if (ec != asio::error::operation_aborted) self->pump();
                               });
    }
    // Waited for only while sd-bus has output to send: a socket is writable nearly all the time,
    // and a standing wait would wake the loop without end.
    if ((poll.events & POLLOUT) && !writeArmed_) {
        writeArmed_ = true;
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak](boost::system::error_code ec) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   self->writeArmed_ = false;
                                   if (ec != asio::error::operation_aborted) self->pump();
                               });
    }
    const auto timeout = poll.getRelativeTimeout();
    if (!timeout) {
        timer_.cancel();
        return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error; one
    // deadline is pending at a time.
    timer_.expires_after(*timeout);
    timer_.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->pump();
    });
}

// ---- The copy of BlueZ's objects

void BluezBus::start() {
    // The bus keeps the matches, and they keep these handlers: a strong pointer here would hold
    // the bus alive for good.
    auto weak = weak_from_this();
    auto on = [weak](void (BluezBus::*handler)(sdbus::Message&)) {
        // A malformed signal is nobody's business but ours: it must not unwind through sd-bus.
        return [weak, handler](sdbus::Message& message) {
            if (auto self = weak.lock()) self->guard([&] { (self.get()->*handler)(message); });
        };
    };
    // Subscribed before the owner is asked for, so a change that comes between the two is not
    // missed.
    matches_.push_back(connection_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org."
                                             "freedesktop.DBus',member='NameOwnerChanged',"
                                             "arg0='org.bluez'",
                                             on(&BluezBus::ownerChanged)));
    // This rule names no sender, so other services' signals arrive too; the handlers compare the
    // sender with the owner.
    matches_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        on(&BluezBus::interfacesAdded)));
    matches_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        on(&BluezBus::interfacesRemoved)));
    matches_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        on(&BluezBus::propertiesChanged)));

    busProxy_ = sdbus::createProxy(*connection_, kBusName, "/org/freedesktop/DBus");
    busProxy_->callMethodAsync("GetNameOwner")
        .onInterface(kBusName)
        .withArguments(std::string(service))
        .uponReplyInvoke([weak](const sdbus::Error* error, std::string owner) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                // BlueZ does not run (yet): an empty copy, until its name appears.
                self->loaded_ = true;
                self->tell({Change::Kind::loaded, {}, {}, {}});
                return;
            }
            // The unique name, such as ":1.42", which is what signals carry as their sender.
            self->owner_ = std::move(owner);
            self->load();
        });
}

void BluezBus::load() {
    // Marks this request so that an outdated reply is dropped. If a load goes out as 1 and BlueZ
    // changes owner, the number rises to 2 and the new load takes 3; the reply carrying 1 is
    // ignored.
    const uint64_t generation = ++generation_;
    if (!rootProxy_) rootProxy_ = proxy("/");
    rootProxy_->callMethodAsync("GetManagedObjects")
        .onInterface(objectManagerInterface)
        .uponReplyInvoke([weak = weak_from_this(), generation](
                             const sdbus::Error* error, std::map<sdbus::ObjectPath, Interfaces> objects) {
            auto self = weak.lock();
            if (!self || generation != self->generation_) return;
            // The reply is the whole state, so it replaces whatever signals added meanwhile. After
            // an error the copy stays empty but counts as loaded.
            self->objects_.clear();
            if (!error)
                for (auto& [path, interfaces] : objects)
                    self->objects_.emplace(path, std::move(interfaces));
            self->loaded_ = true;
            self->tell({Change::Kind::loaded, {}, {}, {}});
        });
}

void BluezBus::tell(const Change& change) {
    // A watcher may add or remove watchers.
    auto watchers = watchers_;
    // Goes through the copy but skips a watcher that an earlier one removed in this round. One
    // added now first hears the next change.
    for (auto& [id, watcher] : watchers)
        if (watchers_.contains(id)) watcher(change);
}

uint64_t BluezBus::watch(Watcher watcher) {
    const uint64_t id = nextWatcher_++;
    watchers_.emplace(id, std::move(watcher));
    return id;
}

void BluezBus::unwatch(uint64_t id) {
    watchers_.erase(id);
}

// Null for an unknown object as well as for an unknown interface. The pointer leads into the copy,
// so it must not be kept past a change to it.
const BluezBus::Properties* BluezBus::properties(const std::string& path,
                                                 const std::string& interface) const {
    const auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    const auto it = object->second.find(interface);
    return it == object->second.end() ? nullptr : &it->second;
}

void BluezBus::ownerChanged(sdbus::Message& message) {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name != service) return;
    // Makes the reply to a load already under way count as outdated.
    ++generation_;
    const bool wasPresent = bool(owner_);
    objects_.clear();
    if (newOwner.empty()) {
        owner_.reset();
        loaded_ = true;
        if (wasPresent) confirmBluezLeft();
        return;
    }
    owner_ = newOwner;
    loaded_ = false;
    // The name passed straight from one owner to another: the loss of the old objects is told
    // before the new load can answer.
    if (wasPresent) tell({Change::Kind::lost, {}, {}, {}});
    load();
}

void BluezBus::confirmBluezLeft() {
    // A bus that is stopping lets go of every name before it drops the rest of its connections, ours among
    // them, and that can take a while. BlueZ's going is told once the bus itself says the name has no
    // owner; a bus that has stopped answers nothing, and our connection's end is told instead.
    busProxy_->callMethodAsync("GetNameOwner")
        .onInterface(kBusName)
        .withArguments(std::string(service))
        .uponReplyInvoke([weak = weak_from_this()](const sdbus::Error* error, std::string) {
            auto self = weak.lock();
            // On a broken connection the pump tells the loss itself.
            if (!self || self->broken_) return;
            // Any other failure (the connection ending, no answer) is not the bus's word on BlueZ.
            if (error && error->getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") return;
            // Also reached when the reply names an owner: BlueZ is back already, but the objects
            // known before are gone.
            self->tell({Change::Kind::lost, {}, {}, {}});
        });
}

void BluezBus::interfacesAdded(sdbus::Message& message) {
    // Without a known owner signals are dropped; the load that follows finding one brings the full
    // state.
    if (!owner_ || message.getSender() != *owner_) return;
    sdbus::ObjectPath path;
    Interfaces interfaces;
    message >> path >> interfaces;
    for (auto& [name, properties] : interfaces) {
        std::vector<std::string> names;
        for (const auto& [property, value] : properties)
            names.push_back(property);
        // Replaces the interface's properties as a whole. Their names were collected first,
        // because the move empties the map.
        objects_[path][name] = std::move(properties);
        tell({Change::Kind::added, path, name, std::move(names)});
    }
}

void BluezBus::interfacesRemoved(sdbus::Message& message) {
    if (!owner_ || message.getSender() != *owner_) return;
    sdbus::ObjectPath path;
    std::vector<std::string> names;
    message >> path >> names;
    const auto object = objects_.find(path);
    if (object == objects_.end()) return;
    for (const auto& name : names) {
        // Erased before it is told, so a watcher looking it up finds nothing.
        object->second.erase(name);
        tell({Change::Kind::removed, path, name, {}});
    }
    // An object goes only with its last interface.
    if (object->second.empty()) objects_.erase(path);
}

void BluezBus::propertiesChanged(sdbus::Message& message) {
    if (!owner_ || message.getSender() != *owner_) return;
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    const std::string path = message.getPath();
    const auto object = objects_.find(path);
    if (object == objects_.end()) return;
    auto& properties = object->second[interface];
    std::vector<std::string> names;
    for (auto& [name, value] : changed) {
        names.push_back(name);
        properties[name] = std::move(value);
    }
    // Invalidated properties changed without their new value being sent. Erasing them makes a
    // reader find none instead of an old one. With "RSSI" changed and "TxPower" invalidated, one
    // change names both.
    for (const auto& name : invalidated) {
        properties.erase(name);
        names.push_back(name);
    }
    tell({Change::Kind::properties, path, interface, std::move(names)});
}

} // namespace velto
