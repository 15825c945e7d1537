/*
 * Locks the user's login session through logind and tells the caller how that went: nothing on
 * success, else a sentence saying why not. lock() blocks for the call, connecting first when no
 * connection is kept from an earlier one. Any bus error drops the connection and goes through
 * reason(), which words it for the user.
 */
#include "platform/linux/dbus/LogindSessionLock.h"

#include "platform/linux/dbus/BusAddress.h"
#include "platform/linux/dbus/SystemBusWatch.h"

#include <sdbus-c++/sdbus-c++.h>

namespace velto {

LogindSessionLock::LogindSessionLock()
    : LogindSessionLock(Options{}) {}

LogindSessionLock::LogindSessionLock(Options options)
    : options_(std::move(options)) {}

LogindSessionLock::~LogindSessionLock() = default;

namespace {

// An error of logind's call as the user can act on it.
std::string reason(const sdbus::Error& error) {
    // Goes by the error's name, which is fixed, rather than its message. A name not listed here is
    // passed on, with its message when there is one.
    const std::string& name = error.getName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return "logind is not running";
    if (name == "org.freedesktop.login1.NoSessionForPID" || name == "org.freedesktop.login1.NoSuchSession" ||
        name == "org.freedesktop.DBus.Error.UnknownObject")
        return "Velto is not running in a login session";
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout")
        return "logind did not answer";
    if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
        name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")
        return "logind refused (" + error.getMessage() + ")";
    const std::string& message = error.getMessage();
    return "logind answered " + name + (message.empty() ? std::string() : ": " + message);
}

} // namespace

std::optional<std::string> LogindSessionLock::lock() {
    // Held to the end, so calls from several threads take turns on the one connection.
    std::lock_guard lock(mutex_);
    const std::string address = options_.busAddress.empty()
                                    ? busaddress::defaultAddress(busaddress::Bus::system)
                                    : options_.busAddress;
    // Asked only before connecting; a kept connection that has broken shows itself by the error of
    // the call below.
    if (!connection_ && !busaddress::isReachable(address)) return "the system bus is not running";
    try {
        if (!connection_) connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        auto session = sdbus::createProxy(*connection_, "org.freedesktop.login1",
                                          "/org/freedesktop/login1/session/auto");
        // sdbus-c++ sends the call and waits for the reply at the end of this statement, so a
        // refusal or a timeout is thrown from here.
        session->callMethod("Lock")
            .onInterface("org.freedesktop.login1.Session")
            .withTimeout(options_.timeout);
        // logind has taken the request; the screen itself is locked by the desktop, on logind's
        // signal.
        return std::nullopt;
    } catch (const sdbus::Error& error) {
        // The next call connects again; the watch asks whether the bus itself went.
        if (connection_) SystemBusWatch::report("logind's connection", error.getMessage());
        connection_.reset();
        return reason(error);
    }
}

} // namespace velto
