#include "VeltoMac/app/DesktopMotion.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"
#include "platform/linux/DesktopSettingsBackend.h"

#include <cstdlib>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace velto {

namespace {

bool gnomeRequestsReducedMotion() {
    // g_settings_new aborts on a schema that is not installed, so look it up first.
    GSettingsSchemaSource* source = desktopSettingsSchemas();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    bool animations = true;
    if (g_settings_schema_has_key(schema, "enable-animations")) {
        // This runs on the GUI thread while the application starts: read through a backend whose database in
        // the user's folder was seen to answer.
        GSettingsBackend* backend = desktopSettingsBackend();
        GSettings* settings = g_settings_new_full(schema, backend, nullptr);
        animations = g_settings_get_boolean(settings, "enable-animations");
        g_object_unref(settings);
        g_object_unref(backend);
    }
    g_settings_schema_unref(schema);
    return !animations;
}

// Larger than any kdeglobals a desktop writes.
constexpr std::size_t kMostKdeGlobalsBytes = 1 << 20;

std::filesystem::path configHome() {
    if (const auto xdg = ProcessEnvironment::userValue("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/'))
        return *xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return {};
}

} // namespace

bool kdeRequestsReducedMotion(const std::filesystem::path& configHome) {
    if (configHome.empty()) return false;
    // Asked while the application starts, on the GUI thread: a pipe there, or a config folder on a network
    // share that stalls, may not hold the start. What cannot be read asks for no change.
    const UserFile read = readUserFileWithin(configHome / "kdeglobals", kMostKdeGlobalsBytes);
    if (!read) return false;
    GKeyFile* file = g_key_file_new();
    bool instant = false;
    if (g_key_file_load_from_data(file, read.bytes.data(), read.bytes.size(), G_KEY_FILE_NONE, nullptr)) {
        GError* error = nullptr;
        const double factor = g_key_file_get_double(file, "KDE", "AnimationDurationFactor", &error);
        if (error)
            g_error_free(error);
        else
            instant = factor == 0;
    }
    g_key_file_free(file);
    return instant;
}

bool desktopRequestsReducedMotion() {
    return gnomeRequestsReducedMotion() || kdeRequestsReducedMotion(configHome());
}

} // namespace velto
