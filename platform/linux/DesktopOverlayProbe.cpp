/*
 * Answers by a blocking D-Bus property read over a connection opened at the first question and
 * kept until destruction; without a connection or a boolean reply the answer is false.
 */
#include "platform/linux/DesktopOverlayProbe.h"

#include <cstdlib>
#include <gio/gio.h>
#include <unistd.h>

namespace velto {

namespace {

// An empty variable counts as unset. With no address set and XDG_RUNTIME_DIR=/run/user/1000, an
// existing "bus" entry there gives "unix:path=/run/user/1000/bus".
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        if (::access(path.c_str(), F_OK) == 0) return "unix:path=" + path;
    }
    return {};
}

} // namespace

DesktopOverlayProbe::DesktopOverlayProbe(std::string busAddress)
    : address_(std::move(busAddress)) {}

DesktopOverlayProbe::~DesktopOverlayProbe() {
    if (connection_) g_object_unref(connection_);
}

bool DesktopOverlayProbe::isOnScreen() {
    // Held through the connect and the call, so concurrent callers wait for one another.
    std::lock_guard lock(mutex_);
    // A failed attempt counts too: later questions return false at once instead of retrying.
    if (!connectTried_) {
        // Connect once, and only to a bus that exists: never start one.
        connectTried_ = true;
        const std::string address = address_.empty() ? sessionBusAddress() : address_;
        if (!address.empty()) {
            GError* error = nullptr;
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (error) g_error_free(error);
        }
    }
    if (!connection_) return false;
    GError* error = nullptr;
    // The call consumes the floating argument tuple, so only the reply or the error needs
    // releasing.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMilliseconds, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return false;
    }
    // Get wraps the property in a variant; unpacking it yields a separate reference, released
    // apart from the reply.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool active =
        value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return active;
}

} // namespace velto
