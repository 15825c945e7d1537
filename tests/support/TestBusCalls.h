#pragma once

// Calls a test makes on a private session bus over a connection of its own (GDBus), as another program on
// the desktop does: never on the connection of the code under test, and never starting a service on demand.

#include <string>

typedef struct _GVariant GVariant;

namespace velto::test {

// The address of the test's private bus (VELTO_PRIVATE_BUS); empty when there is none.
std::string privateBusAddress();
// `method` on `destination` at the bus at `address`, waiting at most `milliseconds`; the reply (checked
// against `replyType` where given), or null. Takes `arguments` (floating) in every case.
GVariant* callOnBus(const std::string& address, const char* destination, const char* path,
                    const char* interface, const char* method, GVariant* arguments, const char* replyType,
                    int milliseconds = 10000);
// Whether `name` has an owner on the bus at `address`.
bool nameOwned(const std::string& address, const char* name);

} // namespace velto::test
