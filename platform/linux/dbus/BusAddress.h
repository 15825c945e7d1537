#pragma once

// Whether a D-Bus bus can be reached at all, asked before sdbus-c++ is: its connection setup leaks the bus
// object each time it fails, which a desktop without a session bus would otherwise repeat at every call.

#include <chrono>
#include <string>

namespace velto::busaddress {

enum class Bus { session, system };

// The bus's address as libdbus and GIO find it: the environment's, the user's bus in $XDG_RUNTIME_DIR, or
// for the session bus the one the X display's session has (autolaunch). Empty when it cannot be told, which
// says nothing of whether there is a bus. The session bus's, where the environment names none, is decided at
// the first call and kept for the run.
std::string defaultAddress(Bus bus);

// False when every entry of `address` is a socket path that nothing listens on; true when one accepts a
// connection or is of another kind (which only the bus library can try).
bool isReachable(const std::string& address);

// True when a socket path of `address` is there but nothing listens on it: a bus that was there and went
// (a bus that is killed leaves its socket behind). A path that never was gives false: that bus cannot be
// told gone.
bool leftBehind(const std::string& address);

// Whether a bus at `address` answers a client's greeting within `timeout`: a reachable socket whose bus is
// stopped or frozen does not. Blocks up to `timeout`, on a connection of its own (no other's lock is held).
bool answers(const std::string& address, std::chrono::milliseconds timeout);

} // namespace velto::busaddress
