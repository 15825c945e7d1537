#include "platform/linux/apps/GioAppIndex.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <atomic>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace velto {

namespace {

constexpr Logger kLog{kMacSubsystem, "surfaces"};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Why GIO's walk of `top` would not end, as GIO walks it: every name that does not end in ".desktop" and is
// a folder (links followed) is gone into, whatever led there before.
std::optional<std::string> walk(const std::filesystem::path& top) {
    struct Folder {
        std::string path;
        int depth;
    };
    std::vector<Folder> unlisted{{top.string(), 0}};
    size_t folders = 0;
    while (!unlisted.empty()) {
        const Folder folder = std::move(unlisted.back());
        unlisted.pop_back();
        // A folder GIO cannot open it passes over.
        const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.path.c_str()));
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == ".." || name.ends_with(".desktop")) continue;
            std::string path = folder.path + "/" + std::string(name);
            struct stat status {};
            if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
            if (folder.depth + 1 > GioAppIndex::maxDepth)
                return top.string() + " has folders deeper than " + std::to_string(GioAppIndex::maxDepth) +
                       " below it (" + path + ")";
            if (++folders > GioAppIndex::maxFolders)
                return top.string() + " has more than " + std::to_string(GioAppIndex::maxFolders) +
                       " folders below it (" + path + ")";
            unlisted.push_back({std::move(path), folder.depth + 1});
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> GioAppIndex::whyNot(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders)
        if (auto why = walk(folder)) return why;
    return std::nullopt;
}

std::optional<std::string> GioAppIndex::unusable() {
    auto why = whyNot(DesktopEntryBundles::applicationFolders());
    if (!why) return std::nullopt;
    static std::atomic<bool> said = false;
    if (!said.exchange(true))
        kLog("GIO cannot index the installed applications: " + *why +
             "; what needs its index (launching an app, the default app of a link) is refused meanwhile");
    return "GIO cannot index the installed applications: " + *why;
}

} // namespace velto
