// A service that fails at start, for tests: started by the bus, it takes its name and leaves at once. Each start
// adds a line to a file, so a test can count them.
//   velto-name-taker NAME COUNT-FILE

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (FILE* count = std::fopen(argv[2], "a")) {
        std::fputs("started\n", count);
        std::fclose(count);
    }
    const char* address = std::getenv("DBUS_STARTER_ADDRESS");
    if (!address) address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return 1;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return 1;
    if (GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", argv[1], 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr))
        g_variant_unref(reply);
    // Gone before it answers anything: the name goes with the connection.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return 0;
}
