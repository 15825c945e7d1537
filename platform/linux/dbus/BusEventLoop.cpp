#include "platform/linux/dbus/BusEventLoop.h"

#include <sdbus-c++/sdbus-c++.h>

namespace velto {

BusEventLoop::BusEventLoop(sdbus::IConnection& connection, Ended ended)
    : connection_(connection) {
    // Owned here: stop() (or the destructor) joins it before the connection goes.
    thread_ = std::thread([this, ended = std::move(ended)] { run(ended); });
}

BusEventLoop::~BusEventLoop() {
    stop();
}

void BusEventLoop::run(const Ended& ended) {
    try {
        connection_.enterEventLoop();
    } catch (const sdbus::Error& e) {
        // The bus closed the connection, or went: nothing more comes on it, and nothing more can be sent.
        if (ended) ended(e.getName() + ": " + e.getMessage());
    } catch (const std::exception& e) {
        // A handler that threw ended the loop all the same.
        if (ended) ended(e.what());
    }
}

void BusEventLoop::stop() {
    if (!thread_.joinable()) return;
    // Wakes the loop (or, when it has ended already, leaves a wake-up nobody reads), then waits for it.
    connection_.leaveEventLoop();
    thread_.join();
}

} // namespace velto
