#include "VeltoMac/app/DesktopMotion.h"

#include <cstdlib>
#include <gio/gio.h>

namespace velto {

namespace {

bool gnomeRequestsReducedMotion() {
    // g_settings_new aborts on a schema that is not installed, so look it up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    const bool hasKey = g_settings_schema_has_key(schema, "enable-animations");
    g_settings_schema_unref(schema);
    if (!hasKey) return false;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    const bool animations = g_settings_get_boolean(settings, "enable-animations");
    g_object_unref(settings);
    return !animations;
}

std::filesystem::path configHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return {};
}

} // namespace

bool kdeRequestsReducedMotion(const std::filesystem::path& configHome) {
    if (configHome.empty()) return false;
    GKeyFile* file = g_key_file_new();
    bool instant = false;
    const std::string path = (configHome / "kdeglobals").string();
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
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
