/*
 * Builds the application's trust store over two places for its items, the Secret Service and a
 * file store in its default folder, and tells which program serves the Secret Service now. The
 * trust store is handed secretServiceProgram itself as a callback. That function goes from the bus
 * name to a process id, from there to the kernel's name in /proc, and last to the name users know;
 * a step that fails ends the chain with none.
 */
#include "platform/linux/keyring/SystemKeychain.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "platform/linux/keyring/SecretServiceStore.h"

#include <cerrno>
#include <fcntl.h>
#include <gio/gio.h>
#include <string_view>
#include <unistd.h>

namespace velto {
namespace {

constexpr int kBusTimeoutMs = 5000;

// The kernel's name of a process (at most 15 characters); none when it is gone.
std::optional<std::string> processName(uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    char buffer[64];
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    std::string name(buffer, std::size_t(n));
    // The kernel ends comm with a newline, which would make the exact comparisons in knownAs fail.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
        name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
}

std::string knownAs(const std::string& process) {
    if (process == "keepassxc") return "KeePassXC";
    // "gnome-keyring-daemon", cut to the kernel's 15 characters.
    if (process.starts_with("gnome-keyring")) return "GNOME Keyring";
    // A prefix, so that a name with a version after it, such as "kwalletd6", matches too.
    if (process.starts_with("kwalletd") || process == "ksecretd") return "KWallet";
    return process;
}

} // namespace

std::optional<std::string> secretServiceProgram() {
    if (!secretservice::sessionBusReachable()) return std::nullopt;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return std::nullopt;
    // A name nobody owns, or no answer within kBusTimeoutMs, gives a null reply, which ends as
    // none below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    // Gives back only the reference g_bus_get_sync returned; the session connection is shared
    // within the process.
    g_object_unref(bus);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    const auto process = processName(pid);
    if (!process) return std::nullopt;
    return knownAs(*process);
}

std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service) {
    return makeSystemTrustStore(std::move(service), std::make_shared<SecretServiceStore>());
}

std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service,
                                                         std::shared_ptr<SecretServiceStore> keyring) {
    return std::make_shared<KeychainTrustStore>(
        std::move(service), std::move(keyring),
        std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder()), secretServiceProgram);
}

} // namespace velto
