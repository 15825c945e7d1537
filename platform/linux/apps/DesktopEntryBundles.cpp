#include "platform/linux/apps/DesktopEntryBundles.h"

#include "platform/linux/apps/DesktopEntryFile.h"
#include "platform/linux/apps/GioAppIndex.h"

#include <chrono>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <map>
#include <mutex>

namespace velto {

namespace {

constexpr std::string_view desktopSuffix = ".desktop";

std::filesystem::path resolvedPath(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// Absolute and normal, links left as they are; "/usr/share/" is "/usr/share".
std::filesystem::path lexicalPath(const std::filesystem::path& p) {
    std::error_code ec;
    auto normal = std::filesystem::absolute(p, ec).lexically_normal();
    if (ec) normal = p.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The files below `folder` that an ID (without ".desktop") names, as GIO names the files it finds there:
// every '-' may stand for a sub-folder (links followed), so "wine-Programs-App" is wine-Programs-App.desktop,
// wine/Programs-App.desktop, wine/Programs/App.desktop, ... Only sub-folders that exist are gone into, and
// each step uses up part of the ID.
void filesNamed(const std::filesystem::path& folder, std::string_view id,
                std::vector<std::filesystem::path>& out) {
    std::error_code ec;
    const auto file = folder / (std::string(id) + std::string(desktopSuffix));
    if (std::filesystem::is_regular_file(file, ec)) out.push_back(file);
    for (auto dash = id.find('-'); dash != std::string_view::npos; dash = id.find('-', dash + 1)) {
        const auto name = id.substr(0, dash);
        // Listing a folder never names these.
        if (name.empty() || name == "." || name == "..") continue;
        if (std::filesystem::is_directory(folder / name, ec))
            filesNamed(folder / name, id.substr(dash + 1), out);
    }
}

// What the looks last told, for the whole process: the answer while a look cannot tell.
template <class Answer> class Known {
public:
    void keep(const std::string& key, const Answer& answer) {
        std::lock_guard lock(mutex_);
        // Bounded by the apps a desktop has; past it, only what is asked again is known again.
        if (answers_.size() >= kMostKept) answers_.clear();
        answers_.insert_or_assign(key, answer);
    }
    std::optional<Answer> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto found = answers_.find(key);
        return found == answers_.end() ? std::nullopt : std::optional<Answer>(found->second);
    }

private:
    static constexpr std::size_t kMostKept = 4096;
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
};

// `look` through the reader: its answer, kept for `key`; else what was kept, and that it was not told.
template <class Answer, class Look>
AppBundles::Told<Answer> lookedUp(Known<Answer>& known, const std::string& key, Look look) {
    if (auto told = DesktopEntryBundles::lookWithin(std::move(look))) {
        known.keep(key, *told);
        return {std::move(*told)};
    }
    return {known.find(key).value_or(Answer{}), false};
}

Known<std::optional<AppBundles::Bundle>>& knownOpened() {
    static auto* known = new Known<std::optional<AppBundles::Bundle>>;
    return *known;
}

Known<std::optional<std::string>>& knownPaths() {
    static auto* known = new Known<std::optional<std::string>>;
    return *known;
}

Known<std::optional<std::string>>& knownIDs() {
    static auto* known = new Known<std::optional<std::string>>;
    return *known;
}

Known<bool>& knownListed() {
    static auto* known = new Known<bool>;
    return *known;
}

} // namespace

std::string DesktopEntryBundles::withoutDesktopEnding(std::string_view id) {
    if (id.ends_with(desktopSuffix)) id.remove_suffix(desktopSuffix.size());
    return std::string(id);
}

DesktopEntryBundles::DesktopEntryBundles(const AppAliases& aliases)
    : aliases_(aliases) {}

std::vector<std::filesystem::path> DesktopEntryBundles::applicationFolders() {
    std::vector<std::filesystem::path> out{std::filesystem::path(g_get_user_data_dir()) / "applications"};
    for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir)
        out.push_back(std::filesystem::path(*dir) / "applications");
    return out;
}

std::optional<std::string> DesktopEntryBundles::desktopFileID(const std::filesystem::path& file) {
    // The ID follows the names on the way to the file, as GIO's do: an entry in a linked sub-folder takes
    // the link's name. Only a path outside every folder by name is matched on what the links resolve to (a
    // folder reached by another name), which looks at the folders.
    const auto idIn = [](const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders,
                         auto spelled) -> std::optional<std::string> {
        for (const auto& folder : folders) {
            const auto relative = path.lexically_relative(spelled(folder));
            if (relative.empty() || *relative.begin() == ".." || relative == ".") continue;
            // Files in sub-folders take the folder names into their ID: kde/org.example.App.desktop is
            // "kde-org.example.App".
            std::string id = relative.generic_string();
            for (char& c : id)
                if (c == '/') c = '-';
            return withoutDesktopEnding(std::move(id));
        }
        return std::nullopt;
    };
    const auto folders = applicationFolders();
    if (auto id = idIn(lexicalPath(file), folders, lexicalPath)) return id;
    return lookedUp(knownIDs(), file.string(),
                    [file, folders, idIn] { return idIn(resolvedPath(file), folders, resolvedPath); })
        .answer;
}

std::optional<AppBundles::Bundle> DesktopEntryBundles::open(const std::string& path) {
    return openTold(path).answer;
}

AppBundles::Told<std::optional<AppBundles::Bundle>> DesktopEntryBundles::openTold(const std::string& path) {
    return lookedUp(knownOpened(), path, [path] { return readEntry(path, desktopFileID(path)); });
}

std::optional<AppBundles::Bundle>
DesktopEntryBundles::readEntry(const std::string& path, std::optional<std::string> identifier, bool* listed) {
    const auto entry = DesktopEntryFile::read(path);
    if (!entry || !entry->isApplication() || entry->flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN)) return std::nullopt;
    if (listed) *listed = !entry->flag(G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY);
    Bundle bundle;
    bundle.identifier = std::move(identifier);
    // Only a Name of the user's language counts as localized; the plain Name is the fallback.
    if (entry->hasLocalized(G_KEY_FILE_DESKTOP_KEY_NAME))
        bundle.localizedDisplayName = entry->localeString(G_KEY_FILE_DESKTOP_KEY_NAME);
    bundle.name = entry->string(G_KEY_FILE_DESKTOP_KEY_NAME);
    if (entry->flag(G_KEY_FILE_DESKTOP_KEY_TERMINAL) && !terminalInstalled())
        bundle.cannotOpen = "it runs in a terminal, and no terminal is installed";
    return bundle;
}

bool DesktopEntryBundles::terminalInstalled() {
    // The terminals GIO 2.74 looks for, in its order; without one it refuses to launch the entry.
    for (const char* terminal : {"gnome-terminal", "mate-terminal", "xfce4-terminal", "tilix", "konsole",
                                 "nxterm", "color-xterm", "rxvt", "dtterm", "xterm"}) {
        char* found = g_find_program_in_path(terminal);
        const bool there = found != nullptr;
        g_free(found);
        if (there) return true;
    }
    return false;
}

std::vector<std::string> DesktopEntryBundles::candidates(const std::string& bundleID) const {
    std::vector<std::string> out{bundleID};
    for (const auto& alias : aliases_.aliases(bundleID))
        out.push_back(alias);
    return out;
}

std::optional<std::string> DesktopEntryBundles::firstInstalled(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (const auto path = entryForID(withoutDesktopEnding(candidate))) return path;
    }
    return std::nullopt;
}

std::optional<std::string> DesktopEntryBundles::applicationPath(const std::string& bundleID) {
    return applicationPathTold(bundleID).answer;
}

AppBundles::Told<std::optional<std::string>>
DesktopEntryBundles::applicationPathTold(const std::string& bundleID) {
    if (bundleID.empty()) return {std::nullopt};
    return lookedUp(knownPaths(), bundleID, [ids = candidates(bundleID)] { return firstInstalled(ids); });
}

std::optional<std::string> DesktopEntryBundles::entryForID(const std::string& id) {
    // Looked for on disk rather than in GIO's index, which learns only of changes in the application folders
    // themselves: an entry installed into a sub-folder would stay unknown to it.
    if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
        return std::nullopt;
    for (const auto& folder : applicationFolders()) {
        std::vector<std::filesystem::path> files;
        filesNamed(folder, id, files);
        for (const auto& file : files) {
            // As GIO: the first entry of the ID that reads as an application decides, also when it is deleted
            // (Hidden) and so hides the ones after it.
            const auto entry = DesktopEntryFile::read(file.string());
            if (!entry || !entry->isApplication()) continue;
            if (entry->flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN)) return std::nullopt;
            return file.string();
        }
    }
    return std::nullopt;
}

bool DesktopEntryBundles::isListed(const std::string& bundleID) {
    if (bundleID.empty()) return false;
    return lookedUp(knownListed(), bundleID,
                    [bundleID, ids = candidates(bundleID)] {
                        const auto path = firstInstalled(ids);
                        bool listed = false;
                        return path && readEntry(*path, bundleID, &listed) && listed;
                    })
        .answer;
}

std::optional<std::string> DesktopEntryBundles::desktopIDForWindowClass(const std::string& windowClass) {
    if (windowClass.empty()) return std::nullopt;
    // Reading every entry is slow: the index is kept, and read again at most once a minute when a class is
    // missing from it (an app installed since). The classes known so far stay while GIO cannot tell, and it
    // is asked again at the next class missing.
    static std::mutex mutex;
    static std::map<std::string, std::string> index;
    static std::optional<std::chrono::steady_clock::time_point> readAt;
    {
        std::lock_guard lock(mutex);
        if (const auto found = index.find(windowClass); found != index.end()) return found->second;
        const auto now = std::chrono::steady_clock::now();
        if (readAt && now - *readAt <= std::chrono::minutes(1)) return std::nullopt;
    }
    std::optional<std::map<std::string, std::string>> read;
    GioAppIndex::answerWithin(read, [] {
        std::map<std::string, std::string> classes;
        GList* all = g_app_info_get_all();
        for (GList* item = all; item; item = item->next) {
            auto* app = static_cast<GAppInfo*>(item->data);
            const char* id = g_app_info_get_id(app);
            if (G_IS_DESKTOP_APP_INFO(app) && id)
                if (const char* startup = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(app)))
                    classes.emplace(startup, withoutDesktopEnding(id));
        }
        g_list_free_full(all, g_object_unref);
        return std::optional(std::move(classes));
    });
    std::lock_guard lock(mutex);
    if (read) {
        index = std::move(*read);
        readAt = std::chrono::steady_clock::now();
    }
    const auto found = index.find(windowClass);
    return found == index.end() ? std::nullopt : std::optional<std::string>(found->second);
}

} // namespace velto
