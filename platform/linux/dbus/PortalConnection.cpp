/*
 * Talks to the desktop portal over its own session bus connection and matches delayed answers to
 * the requests that asked for them. request stores a handler in pending_ under the path its answer
 * should come from; onResponse takes it out when the signal arrives and runs it. Replies and
 * signals are delivered on the loop's thread while callers use their own, so the mutex guards
 * pending_, others_ and the token counter. call, callOn and readProperty are single calls with no
 * later signal, and D-Bus errors reach their callbacks as text.
 */
#include "platform/linux/dbus/PortalConnection.h"

#include "platform/linux/dbus/BusAddress.h"
#include "platform/linux/dbus/BusEventLoop.h"
#include "platform/linux/dbus/SessionBusLoss.h"

#include <fmt/format.h>
#include <random>

namespace velto {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

std::string errorText(const sdbus::Error& error) {
    return error.getName() + ": " + error.getMessage();
}

} // namespace

// The constructor talks to the bus and may throw, so creation goes through here, where an sdbus
// error becomes null.
std::unique_ptr<PortalConnection> PortalConnection::open(Options options) {
    const std::string address = options.busAddress.empty()
                                    ? busaddress::defaultAddress(busaddress::Bus::session)
                                    : options.busAddress;
    if (!busaddress::isReachable(address)) return nullptr;
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        return std::unique_ptr<PortalConnection>(
            new PortalConnection(std::move(options), address, std::move(connection)));
    } catch (const sdbus::Error&) {
        return nullptr;
    }
}

PortalConnection::PortalConnection(Options options, std::string address,
                                   std::unique_ptr<sdbus::IConnection> connection)
    : options_(std::move(options))
    , connection_(std::move(connection)) {
    // ":1.42" is written "1_42" in the paths the portal hands out.
    sender_ = connection_->getUniqueName();
    if (sender_.starts_with(':')) sender_.erase(0, 1);
    for (char& c : sender_)
        if (c == '.') c = '_';
    portal_ = sdbus::createProxy(*connection_, options_.portalName, kObjectPath);
    // Only the portal's own signals count: another client cannot answer a request in its name.
    responses_ = connection_->addMatch(
        fmt::format("type='signal',sender='{}',interface='{}',member='Response',path_namespace='{}'",
                    options_.portalName, kRequestInterface, std::string(kObjectPath) + "/request/" + sender_),
        [this](sdbus::Message& message) { onResponse(message); });
    // Created last, so that the proxy and the match stand before the loop serves the connection.
    loop_ = std::make_unique<BusEventLoop>(
        *connection_, [address = std::move(address)](const std::string& error) {
            SessionBusLoss::connectionEnded(address, "sdbus-c++, the desktop portal's connection: " + error);
        });
}

PortalConnection::~PortalConnection() {
    // The thread is joined first, so no handler runs while the match and the proxies are taken
    // down. The connection goes last because they were all made on it.
    stop();
    others_.clear();
    responses_.reset();
    portal_.reset();
    loop_.reset();
    connection_.reset();
}

void PortalConnection::stop() {
    // Joins the thread; a second call finds nothing to join.
    loop_->stop();
}

std::string PortalConnection::newToken() {
    // Each thread has its own generator, so the mutex is needed for the counter alone. The counter
    // keeps tokens distinct within this connection: the first is "velto1_" and 16 hex digits, all
    // characters that an object path allows.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex_);
    return fmt::format("velto{}_{:016x}", ++tokens_, random());
}

// Must equal the path the portal builds from sender and token, or the answer is not found in
// pending_. For sender 1_42 and token t1 it ends in /request/1_42/t1.
std::string PortalConnection::requestPath(const std::string& token) const {
    return fmt::format("{}/request/{}/{}", kObjectPath, sender_, token);
}

std::string PortalConnection::sessionPath(const std::string& token) const {
    return fmt::format("{}/session/{}/{}", kObjectPath, sender_, token);
}

void PortalConnection::onResponse(sdbus::Message& message) {
    ResponseHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(message.getPath());
        if (it == pending_.end()) return;
        // Moved out and erased under the lock, then run without it: a handler runs at most once
        // and may itself call request or closeRequest.
        handler = std::move(it->second);
        pending_.erase(it);
    }
    // 2 is the portal's code for a request that ended in some way other than success (0) or
    // cancelling by the user (1). It also stands in for an answer that cannot be read, with the
    // results cleared because they may be half filled.
    uint32_t response = 2;
    Results results;
    try {
        message >> response >> results;
    } catch (const sdbus::Error&) {
        response = 2;
        results.clear();
    }
    handler(response, results);
}

void PortalConnection::request(const std::string& interface, const std::string& method,
                               const ArgumentWriter& arguments, Results options, ResponseHandler onResponse,
                               FailureHandler onFailure) {
    const auto given = resultValue<std::string>(options, "handle_token");
    // A caller that needs the request's path beforehand, as closeRequest does, can pass its own
    // token. It must not be in use already, since a handler stored under the same path is
    // replaced.
    const std::string token = given ? *given : newToken();
    const std::string path = requestPath(token);
    options["handle_token"] = sdbus::Variant(token);
    {
        std::lock_guard lock(mutex_);
        // Stored before the call goes out, because the Response signal can arrive before the
        // method's reply.
        pending_[path] = std::move(onResponse);
    }
    auto forget = [this, path] {
        std::lock_guard lock(mutex_);
        pending_.erase(path);
    };
    try {
        auto message = portal_->createMethodCall(interface, method);
        if (arguments) arguments(message);
        // The options map is written last, after the method's own arguments, so `arguments` must
        // not add it.
        message << options;
        // The timeout is handed over in microseconds: 1000 ms becomes 1000000.
        portal_->callMethod(
            message,
            [this, path, forget, onFailure](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error) {
                    // Forgotten first, so a failed call is reported through onFailure and not
                    // through onResponse as well.
                    forget();
                    if (onFailure) onFailure(errorText(*error));
                    return;
                }
                // A portal older than handle tokens answers on a path of its own choosing.
                sdbus::ObjectPath handle;
                try {
                    reply >> handle;
                } catch (const sdbus::Error&) {
                    // The handler stays under the expected path, where a Response can still find
                    // it.
                    return;
                }
                if (handle == path) return;
                std::lock_guard lock(mutex_);
                // Moves the handler to the portal's path without copying it. Nothing is left to
                // move if the answer came already or closeRequest dropped it.
                if (auto node = pending_.extract(path)) {
                    node.key() = handle;
                    pending_.insert(std::move(node));
                }
            },
            std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout).count());
    } catch (const sdbus::Error& e) {
        // Reached when the call could not be built or sent; onFailure then runs on the caller's
        // thread, unlike in the reply handler above.
        forget();
        if (onFailure) onFailure(errorText(e));
    }
}

// An empty text means success and is reported only with Reply::always; otherwise onReply hears of
// failures alone.
void PortalConnection::call(const std::string& interface, const std::string& method,
                            const ArgumentWriter& arguments, FailureHandler onReply, Reply when) {
    try {
        auto message = portal_->createMethodCall(interface, method);
        if (arguments) arguments(message);
        portal_->callMethod(
            message,
            [onReply, when](sdbus::MethodReply&, const sdbus::Error* error) {
                if (!onReply) return;
                if (error)
                    onReply(errorText(*error));
                else if (when == Reply::always)
                    onReply({});
            },
            std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout).count());
    } catch (const sdbus::Error& e) {
        if (onReply) onReply(errorText(e));
    }
}

void PortalConnection::readProperty(
    const std::string& interface, const std::string& name,
    std::function<void(std::optional<sdbus::Variant>, const std::string& error)> done) {
    try {
        auto message = portal_->createMethodCall("org.freedesktop.DBus.Properties", "Get");
        message << interface << name;
        portal_->callMethod(
            message,
            [done](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error) return done(std::nullopt, errorText(*error));
                sdbus::Variant value;
                // A reply that holds no variant is reported as a failure, with no value.
                try {
                    reply >> value;
                } catch (const sdbus::Error& e) {
                    return done(std::nullopt, errorText(e));
                }
                done(std::move(value), {});
            },
            std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout).count());
    } catch (const sdbus::Error& e) {
        done(std::nullopt, errorText(e));
    }
}

// The match lasts as long as the returned slot, so the caller must keep it for as long as it wants
// to hear of the session's end.
sdbus::Slot PortalConnection::watchClosed(const std::string& sessionPath, std::function<void()> onClosed) {
    return connection_->addMatch(
        fmt::format("type='signal',sender='{}',interface='{}',member='Closed',path='{}'", options_.portalName,
                    kSessionInterface, sessionPath),
        [onClosed = std::move(onClosed)](sdbus::Message&) { onClosed(); });
}

void PortalConnection::callOn(const std::string& destination, const std::string& path,
                              const std::string& interface, const std::string& method,
                              const ArgumentWriter& arguments, ReplyHandler done) {
    try {
        sdbus::IProxy* proxy;
        {
            std::lock_guard lock(mutex_);
            // The proxy is kept because destroying it would drop the pending reply. The entry
            // stays until the destructor, so the raw pointer remains good after the lock is
            // released.
            auto& slot = others_[{destination, path}];
            if (!slot) slot = sdbus::createProxy(*connection_, destination, path);
            proxy = slot.get();
        }
        auto message = proxy->createMethodCall(interface, method);
        if (arguments) arguments(message);
        proxy->callMethod(
            message,
            [done](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error) return done(nullptr, errorText(*error));
                // `done` reads the reply itself, so a mismatch throws out of it, and it is then
                // called a second time, with null. It must cope with that, and must not keep the
                // pointer after it returns.
                try {
                    done(&reply, {});
                } catch (const sdbus::Error& e) {
                    // An answer of another shape than asked for.
                    done(nullptr, errorText(e));
                }
            },
            std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout).count());
    } catch (const sdbus::Error& e) {
        done(nullptr, errorText(e));
    }
}

void PortalConnection::closeSession(const std::string& sessionPath) {
    closeNow(sessionPath, kSessionInterface);
}

void PortalConnection::closeSessionLater(const std::string& sessionPath) {
    closeLater(sessionPath, kSessionInterface);
}

void PortalConnection::closeRequest(const std::string& requestPath) {
    {
        // Dropped before the close call, so a Response still on its way finds no handler, and this
        // one goes without being run. A handler that onResponse has already taken out still runs.
        std::lock_guard lock(mutex_);
        pending_.erase(requestPath);
    }
    closeNow(requestPath, kRequestInterface);
}

// Takes the same steps as closeRequest, but does not wait for the portal.
void PortalConnection::closeRequestLater(const std::string& requestPath) {
    {
        std::lock_guard lock(mutex_);
        pending_.erase(requestPath);
    }
    closeLater(requestPath, kRequestInterface);
}

void PortalConnection::closeNow(const std::string& path, const char* interface) {
    try {
        auto object = sdbus::createProxy(*connection_, options_.portalName, path);
        // Blocks the caller for at most 500 ms. The proxy can be local because the wait is over
        // before it goes.
        object->callMethod("Close").onInterface(interface).withTimeout(std::chrono::milliseconds(500));
    } catch (const sdbus::Error&) {
        // Gone already, or the portal is: either way it ends with this connection.
    }
}

void PortalConnection::closeLater(const std::string& path, const char* interface) {
    try {
        // No answer is awaited, so no proxy is kept for one: that would be one more per object closed.
        auto object = sdbus::createProxy(*connection_, options_.portalName, path);
        auto close = object->createMethodCall(interface, "Close");
        // Without this flag callMethod would block until the reply came.
        close.dontExpectReply();
        object->callMethod(close);
    } catch (const sdbus::Error&) {
        // Gone already, or the portal is: either way it ends with this connection.
    }
}

// arg0 limits the match to one bus name. An empty new owner means the name has left the bus, an
// empty old one that it has just appeared. The returned slot must be kept for as long as the
// changes matter.
sdbus::Slot PortalConnection::watchOwner(
    const std::string& name,
    std::function<void(const std::string& oldOwner, const std::string& newOwner)> changed) {
    return connection_->addMatch(
        fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='{}'",
                    name),
        [changed = std::move(changed)](sdbus::Message& message) {
            std::string name, oldOwner, newOwner;
            try {
                // Read in the signal's own order; the name is taken out only to reach the two
                // owners behind it.
                message >> name >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
                return;
            }
            changed(oldOwner, newOwner);
        });
}

} // namespace velto
