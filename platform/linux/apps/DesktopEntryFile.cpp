/*
 * Loads one key file through the bounded reader of user files, then answers questions about its
 * "Desktop Entry" group with GLib's key-file calls. The constructor is private, so read() is the
 * way in, and it hands out an object only after parsing succeeded. GLib's error details are
 * dropped: a missing or unusable key simply comes back as none or false.
 */
#include "platform/linux/apps/DesktopEntryFile.h"

#include "VeltoCore/base/UserFile.h"

#include <gio/gio.h>
#include <string_view>

namespace velto {

namespace {

// Takes over a string that GLib allocated: it is copied and then freed, so a caller must not free
// it again. Null, GLib's answer for a missing key, becomes none.
std::optional<std::string> owned(gchar* text) {
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

bool onPath(const char* program) {
    gchar* found = g_find_program_in_path(program);
    g_free(found);
    return found != nullptr;
}

} // namespace

void DesktopEntryFile::Free::operator()(GKeyFile* keys) const {
    g_key_file_free(keys);
}

DesktopEntryFile::DesktopEntryFile(std::unique_ptr<GKeyFile, Free> keys)
    : keys_(std::move(keys)) {}

std::optional<DesktopEntryFile> DesktopEntryFile::read(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const UserFile data = readUserFile(path, maxBytes);
    if (!data) return std::nullopt;
    std::unique_ptr<GKeyFile, Free> keys(g_key_file_new());
    if (!g_key_file_load_from_data(keys.get(), data.bytes.data(), data.bytes.size(), G_KEY_FILE_NONE,
                                   nullptr))
        return std::nullopt;
    return DesktopEntryFile(std::move(keys));
}

bool DesktopEntryFile::isApplication() const {
    const auto start = owned(g_key_file_get_start_group(keys_.get()));
    // None compares unequal to the expected text, so a file without groups, or below without a
    // Type, is refused too.
    if (start != G_KEY_FILE_DESKTOP_GROUP) return false;
    if (string(G_KEY_FILE_DESKTOP_KEY_TYPE) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return false;
    if (const auto tryExec = string(G_KEY_FILE_DESKTOP_KEY_TRY_EXEC); tryExec && !tryExec->empty())
        if (!onPath(tryExec->c_str())) return false;
    if (const auto exec = string(G_KEY_FILE_DESKTOP_KEY_EXEC); exec && !exec->empty()) {
        gchar** argv = nullptr;
        // Only the first word is looked up: "env LANG=C app %U" asks for "env" alone. Broken
        // quoting or a line of blanks fails to parse and refuses the entry, while an absent or
        // empty Exec passes.
        if (!g_shell_parse_argv(exec->c_str(), nullptr, &argv, nullptr)) return false;
        const bool found = onPath(argv[0]);
        g_strfreev(argv);
        if (!found) return false;
    }
    return true;
}

bool DesktopEntryFile::flag(const char* key) const {
    return g_key_file_get_boolean(keys_.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
}

std::optional<std::string> DesktopEntryFile::string(const char* key) const {
    return owned(g_key_file_get_string(keys_.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
}

std::optional<std::string> DesktopEntryFile::localeString(const char* key) const {
    return owned(g_key_file_get_locale_string(keys_.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr, nullptr));
}

bool DesktopEntryFile::hasLocalized(const char* key) const {
    return owned(g_key_file_get_locale_for_key(keys_.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr))
        .has_value();
}

GIcon* DesktopEntryFile::icon() const {
    auto name = localeString(G_KEY_FILE_DESKTOP_KEY_ICON);
    if (!name) return nullptr;
    if (g_path_is_absolute(name->c_str())) {
        GFile* file = g_file_new_for_path(name->c_str());
        GIcon* icon = g_file_icon_new(file);
        // The icon holds its own reference to the file, so this one is given back.
        g_object_unref(file);
        return icon;
    }
    // A common mistake in entries, which GIO mends the same way.
    if (const auto dot = name->rfind('.'); dot != std::string::npos) {
        // Only these endings go: "firefox.png" becomes "firefox", while "org.gnome.Terminal" keeps
        // its ".Terminal".
        const std::string_view ending = std::string_view(*name).substr(dot);
        if (ending == ".png" || ending == ".xpm" || ending == ".svg") name->erase(dot);
    }
    return g_themed_icon_new(name->c_str());
}

} // namespace velto
