/*
 * Builds the dock's tiles from one of two sources: the GNOME Shell setting, asked first, or the
 * text of Plasma's applets file. The second path reads the file within a time bound, parses its
 * groups, finds a task manager applet and turns each of its launchers into a tile by ID or by
 * path. The last text read is shared between calls under a mutex and stands in while the file does
 * not answer.
 */
#include "platform/linux/apps/DesktopFavourites.h"

#include "VeltoCore/base/UserFile.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/GioAppIndex.h"

#include <cerrno>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <sstream>

namespace velto {

namespace {

// Far more than the panels of any desktop take.
constexpr std::size_t kMaxAppletsBytes = 4 << 20;

std::string withoutEnding(std::string_view id) {
    return DesktopEntryBundles::withoutDesktopEnding(id);
}

// Text of blanks only gives an empty string. A carriage return counts as blank, so lines ending in
// CRLF parse like the others.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// "%20" and the like decoded; a malformed escape is kept as it stands.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked first, so stoi cannot throw. "%20" gives 0x20, a space; "100%"
        // has no digits after the sign and stays. Characters of several bytes return byte by byte:
        // "%C3%A9" becomes the two UTF-8 bytes of "é".
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
            std::isxdigit((unsigned char)text[i + 2])) {
            out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The ID of the desktop's default application for a URI scheme or a content type.
std::optional<std::string> defaultApplication(const char* scheme, const char* contentType) {
    std::optional<std::string> id;
    // The arguments are copied into strings so that the look does not depend on the caller's
    // pointers; null becomes empty first, as a std::string must not be built from null. The answer
    // goes into `id`, which starts as none.
    GioAppIndex::answerWithin(id, [scheme = std::string(scheme ? scheme : ""),
                                   contentType = std::string(contentType ? contentType : "")] {
        std::optional<std::string> found;
        GAppInfo* app = !scheme.empty() ? g_app_info_get_default_for_uri_scheme(scheme.c_str())
                                        : g_app_info_get_default_for_type(contentType.c_str(), FALSE);
        if (!app) return found;
        if (const char* name = g_app_info_get_id(app)) found = withoutEnding(name);
        g_object_unref(app);
        return found;
    });
    return id;
}

std::optional<DesktopDock::Tile> launcherTile(std::string_view launcher) {
    DesktopDock::Tile tile;
    if (launcher.starts_with("applications:")) {
        tile.bundleID = withoutEnding(launcher.substr(13));
    } else if (launcher.starts_with("file://")) {
        tile.path = percentDecoded(launcher.substr(7));
    } else if (launcher == "preferred://browser") {
        tile.bundleID = defaultApplication("https", nullptr);
    } else if (launcher == "preferred://filemanager") {
        tile.bundleID = defaultApplication(nullptr, "inode/directory");
    } else if (launcher == "preferred://mail") {
        tile.bundleID = defaultApplication("mailto", nullptr);
    }
    // Covers unknown launchers, empty remainders and preferred apps that could not be told: a tile
    // needs an ID or a path.
    if ((!tile.bundleID || tile.bundleID->empty()) && (!tile.path || tile.path->empty())) return std::nullopt;
    return tile;
}

} // namespace

DesktopFavourites::DesktopFavourites(SettingsReader settings, std::filesystem::path configHome)
    : settings_(std::move(settings))
    , configHome_(configHome.empty() ? std::filesystem::path(g_get_user_config_dir())
                                     : std::move(configHome)) {}

std::vector<DesktopDock::Tile> DesktopFavourites::tiles() {
    if (settings_) {
        // An installed setting decides even when its list is empty: the dock is then empty, and
        // Plasma's file is not asked.
        if (const auto favourites = settings_("org.gnome.shell", "favorite-apps")) {
            std::vector<Tile> out;
            for (const auto& id : *favourites)
                if (!id.empty()) out.push_back(Tile{std::nullopt, withoutEnding(id), std::nullopt});
            return out;
        }
    }
    const auto file = appletsFile();
    return file ? plasmaLaunchers(*file) : std::vector<Tile>{};
}

bool DesktopFavourites::readable() {
    if (settings_ && settings_("org.gnome.shell", "favorite-apps")) return true;
    return appletsFile().has_value();
}

std::optional<std::string> DesktopFavourites::appletsFile() {
    // Plasma's own file in the user's folder: a pipe, a device or a file of gigabytes there is not read, and
    // a folder that stalls is waited for only so long.
    auto file = readUserFileWithin(configHome_ / plasmaAppletsFile, kMaxAppletsBytes);
    // Taken only after the read, so a slow file does not keep other threads waiting for the mutex.
    std::lock_guard lock(mutex_);
    // Cannot tell (it did not answer, or no reader could be started): as it last read.
    if (file.error == UserFileError::stalled ||
        (file.error == UserFileError::unreadable && file.errnoValue == EAGAIN))
        return lastRead_;
    // A definite answer replaces the memory, a failure included: once the file is gone, its old
    // launchers are forgotten.
    if (file)
        lastRead_ = std::move(file.bytes);
    else
        lastRead_.reset();
    return lastRead_;
}

std::vector<DesktopDock::Tile> DesktopFavourites::plasmaLaunchers(std::string_view appletsFile) {
    // Groups in the order they appear, each with its keys.
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::string group;
    std::istringstream lines{std::string(appletsFile)};
    for (std::string line; std::getline(lines, line);) {
        const std::string entry = trimmed(line);
        if (entry.empty() || entry[0] == '#') continue;
        if (entry.front() == '[' && entry.back() == ']') {
            group = entry;
            // The bare look-up below creates the group even if no key follows, so a header that
            // comes twice is listed once. Its keys are merged, and a later value replaces an
            // earlier one.
            if (!groups.contains(group)) order.push_back(group);
            groups[group];
            continue;
        }
        // The first '=' splits, so a value may hold more of them. Keys before any header are
        // dropped.
        const auto equals = entry.find('=');
        if (equals == std::string::npos || group.empty()) continue;
        groups[group][trimmed(std::string_view(entry).substr(0, equals))] =
            trimmed(std::string_view(entry).substr(equals + 1));
    }
    for (const auto& applet : order) {
        const auto& keys = groups[applet];
        const auto plugin = keys.find("plugin");
        if (plugin == keys.end() ||
            (plugin->second != "org.kde.plasma.icontasks" && plugin->second != "org.kde.plasma.taskmanager"))
            continue;
        // Group names are whole header lines, so the settings of "[Containments][1][Applets][5]"
        // are found under "[Containments][1][Applets][5][Configuration][General]".
        const auto general = groups.find(applet + "[Configuration][General]");
        if (general == groups.end()) continue;
        const auto launchers = general->second.find("launchers");
        if (launchers == general->second.end()) continue;
        std::vector<Tile> out;
        std::istringstream list(launchers->second);
        for (std::string launcher; std::getline(list, launcher, ',');)
            if (auto tile = launcherTile(trimmed(launcher))) out.push_back(std::move(*tile));
        return out;
    }
    return {};
}

} // namespace velto
