#include "platform/linux/apps/GioAppIndex.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <glib.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace velto {

namespace {

constexpr Logger kLog{kMacSubsystem, "surfaces"};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Why GIO would wait on `path`, which it reads by name: anything but a file or a folder there (a pipe, a
// socket, a device) holds GIO's read, with its lock, until something writes to it. Links are followed, as
// GIO follows them.
std::optional<std::string> notAFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
        return std::nullopt;
    return path + (S_ISFIFO(status.st_mode) ? " is a pipe, not a file" : " is not a file");
}

// The desktops GIO reads lists of their own for, in its own spelling.
std::vector<std::string> currentDesktops() {
    std::vector<std::string> out;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view rest = desktops ? desktops : "";
    while (!rest.empty()) {
        const auto end = rest.find(':');
        std::string desktop(rest.substr(0, end));
        std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (!desktop.empty()) out.push_back(std::move(desktop));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

// Why GIO would wait on one of the lists of default apps it reads in `folder`.
std::optional<std::string> listsNotFiles(const std::filesystem::path& folder,
                                         std::vector<std::string> names) {
    for (const auto& desktop : currentDesktops())
        names.push_back(desktop + "-mimeapps.list");
    for (const auto& name : names)
        if (auto why = notAFile((folder / name).string())) return why;
    return std::nullopt;
}

// Why GIO's walk of `top` would not end, as GIO walks it: every name that does not end in ".desktop" and is
// a folder (links followed) is gone into, whatever led there before; every name that ends in it is read.
std::optional<std::string> walk(const std::filesystem::path& top) {
    if (auto why = listsNotFiles(top, {"mimeapps.list", "defaults.list", "mimeinfo.cache"})) return why;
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
            if (name == "." || name == "..") continue;
            std::string path = folder.path + "/" + std::string(name);
            if (name.ends_with(".desktop")) {
                if (auto why = notAFile(path)) return why;
                continue;
            }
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

std::optional<std::string> GioAppIndex::listsUnusable() {
    // GLib's own answer for the configuration folders, which it keeps from its first look.
    std::vector<std::filesystem::path> folders{g_get_user_config_dir()};
    for (const gchar* const* dir = g_get_system_config_dirs(); dir && *dir; ++dir)
        folders.emplace_back(*dir);
    for (const auto& folder : folders)
        if (auto why = listsNotFiles(folder, {"mimeapps.list"})) return why;
    return std::nullopt;
}

std::optional<std::string> GioAppIndex::unusable() {
    auto why = listsUnusable();
    if (!why) why = whyNot(DesktopEntryBundles::applicationFolders());
    if (!why) return std::nullopt;
    static std::atomic<bool> said = false;
    if (!said.exchange(true))
        logToHub(
            kLog,
            "GIO cannot index the installed applications: " + *why +
                "; what needs its index (launching an app, the default app of a link) is refused meanwhile");
    return "GIO cannot index the installed applications: " + *why;
}

namespace {

// The thread GIO's look-ups are made on, one at a time. Owner: the process; it is never destroyed, since a
// look-up GIO never ends could not be joined, and what it runs keeps its own inputs and results alive.
class LookUps {
public:
    static LookUps& shared() {
        static auto* lookUps = new LookUps;
        return *lookUps;
    }

    std::optional<std::string> run(std::function<void()> lookUp, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (job_ || running_) return said("an earlier look-up has not ended");
        job_ = std::move(lookUp);
        const uint64_t mine = ++started_;
        wake_.notify_all();
        if (done_.wait_for(lock, bound, [&] { return ended_ >= mine; })) return std::nullopt;
        return said("it did not answer within " + std::to_string(bound.count()) + " ms");
    }

private:
    LookUps() = default;

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return bool(job_); });
            auto job = std::exchange(job_, {});
            running_ = true;
            lock.unlock();
            job();
            job = {};
            lock.lock();
            running_ = false;
            ++ended_;
            done_.notify_all();
        }
    }

    // Under mutex_.
    std::string said(const std::string& why) {
        const std::string line = "GIO cannot tell which applications are installed: " + why +
                                 " (a file it reads may hold it) - what needs it is refused meanwhile";
        if (!saidOnce_) {
            saidOnce_ = true;
            logToHub(kLog, line);
        }
        return line;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void()> job_;
    bool running_ = false;
    uint64_t started_ = 0;
    uint64_t ended_ = 0;
    bool saidOnce_ = false;
    // Last, so that it starts once the rest is there.
    std::thread thread_{[this] { loop(); }};
};

} // namespace

std::optional<std::string> GioAppIndex::lookUpWithin(std::function<void()> lookUp,
                                                     std::chrono::milliseconds bound) {
    return LookUps::shared().run(std::move(lookUp), bound);
}

} // namespace velto
