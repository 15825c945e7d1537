#include "platform/linux/DesktopSettingsBackend.h"

#include "VeltoCore/base/UserFile.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace velto {

namespace {

// Larger than any settings database a desktop keeps.
constexpr std::size_t kMostDatabaseBytes = 64 << 20;

} // namespace

bool desktopSettingsDatabaseAnswers() {
    // Where dconf looks for it: GLib's own idea of the config folder.
    const UserFile read = readUserFileWithin(
        std::filesystem::path(g_get_user_config_dir()) / "dconf" / "user", kMostDatabaseBytes);
    return read || read.error == UserFileError::missing;
}

GSettingsBackend* desktopSettingsBackend() {
    if (desktopSettingsDatabaseAnswers()) return g_settings_backend_get_default();
    return g_memory_settings_backend_new();
}

} // namespace velto
