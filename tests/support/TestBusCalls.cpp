#include "tests/support/TestBusCalls.h"

#include <cstdlib>
#include <gio/gio.h>

namespace velto::test {

namespace {

GDBusConnection* connect(const std::string& address) {
    if (address.empty()) return nullptr;
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

} // namespace

std::string privateBusAddress() {
    const char* bus = std::getenv("VELTO_PRIVATE_BUS");
    return bus ? bus : "";
}

GVariant* callOnBus(const std::string& address, const char* destination, const char* path,
                    const char* interface, const char* method, GVariant* arguments, const char* replyType,
                    int milliseconds) {
    GDBusConnection* bus = connect(address);
    if (!bus) {
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, destination, path, interface, method, arguments, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

bool nameOwned(const std::string& address, const char* name) {
    gboolean has = FALSE;
    if (GVariant* reply =
            callOnBus(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", name), "(b)", 5000)) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has;
}

} // namespace velto::test
