#include "platform/linux/DesktopSettingsBackend.h"

#include "VeltoCore/base/UserFile.h"
#include "VeltoCore/base/VeltoLog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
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

constexpr Logger kSettingsLog{kMacSubsystem, "desktop-settings"};

// Why dconf may not write where it keeps its change marks ($XDG_RUNTIME_DIR/dconf/user, made by name): the
// folder or the file is a link (to another user's folder, say), not this user's own, or open to others'
// writes. Empty when it may: each is this user's own or not there yet.
std::string runtimeProblem() {
    const fs::path folder = fs::path(g_get_user_runtime_dir()) / "dconf";
    for (const auto& [path, isFolder] : {std::pair{folder, true}, std::pair{folder / "user", false}}) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return {};
            return fmt::format("{} cannot be looked at", path.string());
        }
        if (S_ISLNK(info.st_mode)) return fmt::format("{} is a symbolic link", path.string());
        if (isFolder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
            return fmt::format("{} is not a {}", path.string(), isFolder ? "folder" : "file");
        if (info.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", path.string());
        if (info.st_mode & 022) return fmt::format("{} is writable by others", path.string());
    }
    return {};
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
    if (const std::string problem = runtimeProblem(); !problem.empty()) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            logToHub(kSettingsLog,
                     fmt::format("desktop settings: {} - the desktop's settings are read as their defaults",
                                 problem));
        return false;
    }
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
