#pragma once

// The session bus going away. The process speaks it through three bindings: sdbus-c++ (on threads of its
// own), GDBus (its shared connection, which GSettings, libsecret and GIO use) and QtDBus (on the GUI thread).
// Whichever notices first, it is one event: the session is ending. Each tells it here, and the process's one
// answer runs once.

#include <functional>
#include <string>

namespace velto {

struct SessionBusLoss {
    // The session bus's address, as every binding here finds it.
    static std::string sessionAddress();

    // The process's answer, told why; it runs on the thread that noticed, once. A loss noticed before there
    // was an answer is told to the first one set, at once. Setting none starts over (a test's next bus).
    static void setAnswer(std::function<void(const std::string& why)> answer);

    // A connection to the bus at `busAddress` ended under its binding; `how` names the connection and says
    // why. When that is the session bus and it no longer answers, the answer runs; a connection that a bus
    // still there dropped is only logged. From any thread; waits at most a second, for a bus that is there
    // but does not greet, and, where another thread noticed first, until its answer has run.
    static void connectionEnded(const std::string& busAddress, const std::string& how);

    // GDBus raises SIGTERM when the bus closes its shared session connection, which would stop the process
    // without saying why: that is turned off, and its closing told as above instead. Gets the connection
    // without waiting; call on the thread whose GLib main context runs (the GUI thread).
    static void watchSharedGioConnection();
};

} // namespace velto
