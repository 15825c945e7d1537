#pragma once

// An sdbus-c++ connection's event loop, on a thread of its own. sdbus-c++'s own loop thread lets the error
// out when the bus goes away, and an exception leaving a thread ends the process: here the loop ends there,
// and its owner is told why.

#include <functional>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
} // namespace sdbus

namespace velto {

class BusEventLoop {
public:
    // Told, on the loop's thread and once, that the connection ended under the loop, with the error.
    using Ended = std::function<void(const std::string& error)>;

    // Serves `connection` from now until stop(); the connection outlives that.
    BusEventLoop(sdbus::IConnection& connection, Ended ended);
    // stop(), when it has not run yet.
    ~BusEventLoop();
    BusEventLoop(const BusEventLoop&) = delete;
    BusEventLoop& operator=(const BusEventLoop&) = delete;

    // Leaves the loop and joins its thread: once this returns no handler runs any more. Never from the loop's
    // own thread.
    void stop();

private:
    void run(const Ended& ended);

    sdbus::IConnection& connection_;
    std::thread thread_;
};

} // namespace velto
