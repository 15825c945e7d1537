#include "platform/linux/dbus/BusAddress.h"

#include <cstdlib>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velto::busaddress {

namespace {

bool acceptsConnections(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The session bus that libdbus and GIO reach through the X display when neither the environment nor the
// user's runtime folder names one (`dbus-launch --autolaunch`, run by GIO as by libdbus: it finds the bus
// the display's session has, or starts one there). None when it cannot be told.
std::string autolaunchedSessionAddress() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    std::string found = address ? address : "";
    g_free(address);
    return found;
}

} // namespace

std::string defaultAddress(Bus bus) {
    const char* variable =
        std::getenv(bus == Bus::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS");
    if (variable && *variable) return variable;
    if (bus == Bus::system) return "unix:path=/run/dbus/system_bus_socket";
    // Decided once per run: at a logout the user's bus goes and its socket with it, and a look made then
    // would take the display's bus instead, or start one (autolaunch) from inside the check of the loss.
    static std::mutex mutex;
    static std::optional<std::string> decided;
    std::lock_guard lock(mutex);
    if (decided) return *decided;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string user = runtime && *runtime ? std::string(runtime) + "/bus" : std::string();
    struct stat status {};
    if (!user.empty() && ::stat(user.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        decided = "unix:path=" + user;
    else if (const char* display = std::getenv("DISPLAY"); display && *display)
        decided = autolaunchedSessionAddress();
    else
        decided = user.empty() ? std::string() : "unix:path=" + user;
    return *decided;
}

bool isReachable(const std::string& address) {
    std::istringstream entries(address);
    std::string entry;
    constexpr std::string_view kPath = "unix:path=";
    while (std::getline(entries, entry, ';')) {
        if (!entry.starts_with(kPath)) return !entry.empty();
        const std::string path = entry.substr(kPath.size(), entry.find(',') - kPath.size());
        if (acceptsConnections(path)) return true;
    }
    return false;
}

bool leftBehind(const std::string& address) {
    std::istringstream entries(address);
    std::string entry;
    constexpr std::string_view kPath = "unix:path=";
    bool left = false;
    while (std::getline(entries, entry, ';')) {
        if (!entry.starts_with(kPath)) return false;
        const std::string path = entry.substr(kPath.size(), entry.find(',') - kPath.size());
        struct stat status {};
        if (acceptsConnections(path)) return false;
        left = left || (::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode));
    }
    return left;
}

bool answers(const std::string& address, std::chrono::milliseconds timeout) {
    if (!isReachable(address)) return false;
    // sd-bus itself rather than sdbus-c++: its connection waits for the greeting's answer with the bus's own
    // 25 s timeout, and nothing can cut that short.
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return false;
    const std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> bus(raw, sd_bus_close_unref);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Ready once the greeting (Hello) is answered with the connection's unique name.
    while (sd_bus_is_ready(raw) <= 0) {
        const int processed = sd_bus_process(raw, nullptr);
        if (processed < 0) return false;
        if (processed > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sd_bus_wait(raw, left.count()) < 0) return false;
    }
    return true;
}

} // namespace velto::busaddress
