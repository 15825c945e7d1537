#include "platform/linux/dbus/LogindSessionLock.h"

#include "platform/linux/dbus/BusAddress.h"

#include <sdbus-c++/sdbus-c++.h>

namespace velto {

LogindSessionLock::LogindSessionLock()
    : LogindSessionLock(Options{}) {}

LogindSessionLock::LogindSessionLock(Options options)
    : options_(std::move(options)) {}

LogindSessionLock::~LogindSessionLock() = default;

bool LogindSessionLock::lock() {
    std::lock_guard lock(mutex_);
    const std::string address = options_.busAddress.empty()
                                    ? busaddress::defaultAddress(busaddress::Bus::system)
                                    : options_.busAddress;
    if (!connection_ && !busaddress::isReachable(address)) return false;
    try {
        if (!connection_) connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        auto session = sdbus::createProxy(*connection_, "org.freedesktop.login1",
                                          "/org/freedesktop/login1/session/auto");
        session->callMethod("Lock")
            .onInterface("org.freedesktop.login1.Session")
            .withTimeout(options_.timeout);
        return true;
    } catch (const sdbus::Error&) {
        connection_.reset();
        return false;
    }
}

} // namespace velto
