#include "platform/linux/DesktopSettingsBackend.h"

#include "VeltoCore/base/UserFile.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace velto {

namespace {

namespace fs = std::filesystem;

// Larger than any compiled schemas or settings database a desktop keeps.
constexpr std::size_t kMostSettingsFileBytes = 64 << 20;

// Whether each of `files` is missing or a regular file that answers in time.
bool allAnswer(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        const UserFile read = readUserFileWithin(file, kMostSettingsFileBytes);
        if (!read && read.error != UserFileError::missing) return false;
    }
    return true;
}

// `relative` in the user's data folder and in each of the system's, as GLib names them.
std::vector<fs::path> inDataFolders(const fs::path& relative) {
    std::vector<fs::path> files{fs::path(g_get_user_data_dir()) / relative};
    for (const gchar* const* folder = g_get_system_data_dirs(); folder && *folder; ++folder)
        files.push_back(fs::path(*folder) / relative);
    return files;
}

} // namespace

GSettingsSchemaSource* desktopSettingsSchemas() {
    // GLib reads them once, at the first call, and keeps what it read.
    static std::atomic<bool> read{false};
    if (!read) {
        auto files = inDataFolders("glib-2.0/schemas/gschemas.compiled");
        if (const char* folder = std::getenv("GSETTINGS_SCHEMA_DIR"); folder && *folder)
            files.push_back(fs::path(folder) / "gschemas.compiled");
        if (!allAnswer(files)) return nullptr;
        read = true;
    }
    return g_settings_schema_source_get_default();
}

bool desktopSettingsDatabaseAnswers() {
    auto files = inDataFolders("dconf/profile/user");
    files.push_back(fs::path(g_get_user_runtime_dir()) / "dconf" / "profile");
    files.push_back(fs::path(g_get_user_config_dir()) / "dconf" / "user");
    return allAnswer(files);
}

GSettingsBackend* desktopSettingsBackend() {
    // Transfer full: the caller owns either.
    if (desktopSettingsDatabaseAnswers()) return g_settings_backend_get_default();
    return g_memory_settings_backend_new();
}

} // namespace velto
