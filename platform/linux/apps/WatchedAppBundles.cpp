#include "platform/linux/apps/WatchedAppBundles.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

namespace velto {

namespace {

namespace fs = std::filesystem;

constexpr Logger kLog{kMacSubsystem, "surfaces"};

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A program's contents do not matter to an entry, only whether it is there and may run.
constexpr uint32_t kProgramChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kNewFolder = IN_CREATE | IN_MOVED_TO;

// The nearest folder at or above `folder` that exists; none, with the error, when something other than
// absence stops the search.
fs::path nearestFolder(fs::path folder, std::error_code& error) {
    for (;;) {
        if (fs::status(folder, error).type() == fs::file_type::directory) return folder;
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
            return {};
        fs::path parent = folder.parent_path();
        if (parent.empty()) parent = ".";
        if (parent == folder || folder == ".") {
            if (!error) error = std::make_error_code(std::errc::not_a_directory);
            return {};
        }
        folder = std::move(parent);
    }
}

// "/usr/bin/" and "/usr/./bin" are "/usr/bin", as the parents the search above goes through are.
fs::path normalFolder(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

template <class T> void addOnce(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

} // namespace

WatchedAppBundles::WatchedAppBundles(std::shared_ptr<AppBundles> inner, Folders folders)
    : inner_(std::move(inner))
    , inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const int inotifyError = errno;
    if (inotify_ >= 0) wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0) {
        cannotWatch("the application folders", inotify_ < 0 ? inotifyError : errno);
        return;
    }
    for (const auto& folder : folders.entries)
        addOnce(targets_, Target{normalFolder(folder), Kind::entries});
    for (const auto& folder : folders.programs)
        addOnce(targets_, Target{normalFolder(folder), Kind::programs});
    // Watched before the first answer is kept, so that no change after it goes unseen.
    watching_ = true;
    for (const auto& target : targets_)
        watch(target);
    // Owner: this object, which stops and joins it in the destructor.
    thread_ = std::thread([this] { run(); });
}

WatchedAppBundles::~WatchedAppBundles() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

WatchedAppBundles::Folders WatchedAppBundles::desktopEntryFolders() {
    Folders folders{DesktopEntryBundles::applicationFolders(), {}};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (const auto folder = rest.substr(0, colon); !folder.empty())
                folders.programs.emplace_back(folder);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return folders;
}

std::optional<uint64_t> WatchedAppBundles::generation() {
    std::lock_guard lock(mutex_);
    return watching_ ? std::optional<uint64_t>(generation_) : std::nullopt;
}

template <class Answer, class Ask>
Answer WatchedAppBundles::kept(std::map<std::string, Answer>& answers, const std::string& key, Ask ask) {
    std::optional<uint64_t> asked;
    {
        std::lock_guard lock(mutex_);
        if (watching_) {
            if (const auto found = answers.find(key); found != answers.end()) return found->second;
            asked = generation_;
        }
    }
    Answer answer = ask();
    std::lock_guard lock(mutex_);
    // An answer read while the folders changed may be stale: it is not kept.
    if (watching_ && asked == generation_) answers.emplace(key, answer);
    return answer;
}

std::optional<AppBundles::Bundle> WatchedAppBundles::open(const std::string& path) {
    return kept(opened_, path, [&] { return inner_->open(path); });
}

std::optional<std::string> WatchedAppBundles::applicationPath(const std::string& bundleID) {
    return kept(paths_, bundleID, [&] { return inner_->applicationPath(bundleID); });
}

void WatchedAppBundles::cannotWatch(const std::string& what, int error) {
    {
        std::lock_guard lock(mutex_);
        // What was kept may go stale with nothing to tell.
        watching_ = false;
        opened_.clear();
        paths_.clear();
        ++generation_;
    }
    if (saidCannotWatch_) return;
    saidCannotWatch_ = true;
    kLog("cannot watch " + what + " (" + std::error_code(error, std::generic_category()).message() +
         "): installed applications are read again at every look");
}

bool WatchedAppBundles::add(const fs::path& at, const Target& target, Through through) {
    const int watch = ::inotify_add_watch(inotify_, at.c_str(), kChanges | IN_ONLYDIR);
    if (watch < 0) {
        const int error = errno;
        addOnce(unwatched_, target);
        cannotWatch(at.string(), error);
        return false;
    }
    addOnce(watches_[watch], Role{target, through, at});
    return true;
}

bool WatchedAppBundles::watch(const Target& target) {
    // The watch comes before the look, so that nothing made in between goes unseen: a folder made while its
    // parent was being watched is found by the next turn.
    fs::path watched;
    for (;;) {
        std::error_code error;
        const fs::path nearest = nearestFolder(target.folder, error);
        if (nearest.empty()) {
            unwatch(target);
            addOnce(unwatched_, target);
            cannotWatch(target.folder.string(), error.value());
            return false;
        }
        if (nearest == watched) break;
        unwatch(target);
        if (!add(nearest, target, nearest == target.folder ? Through::itself : Through::parent)) return false;
        watched = nearest;
    }
    if (watched != target.folder) return false;
    if (target.kind == Kind::entries) {
        std::error_code error;
        for (fs::directory_iterator it(target.folder, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error)) add(it->path(), target, Through::subFolder);
    }
    return true;
}

bool WatchedAppBundles::watchAgain(const Target& target) {
    for (const auto& [watch, roles] : watches_)
        for (const auto& role : roles)
            if (role.target == target && role.through == Through::parent) {
                std::error_code error;
                // Still missing, and nothing nearer to it made: the watch stays.
                if (nearestFolder(target.folder, error) == role.at) return false;
            }
    unwatch(target);
    return watch(target);
}

void WatchedAppBundles::unwatch(const Target& target) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        std::erase_if(it->second, [&](const Role& role) { return role.target == target; });
        if (it->second.empty()) {
            // Its IN_IGNORED then finds no watch and is passed over.
            ::inotify_rm_watch(inotify_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

bool WatchedAppBundles::readEvents() {
    bool changed = false;
    std::vector<Target> lookAgain;
    alignas(inotify_event) char buffer[4096];
    ssize_t length = 0;
    while ((length = ::read(inotify_, buffer, sizeof buffer)) > 0) {
        for (const char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every folder is looked at again.
                changed = true;
                lookAgain = targets_;
                continue;
            }
            // A watch given up: the IN_IGNORED its removal causes among them.
            const auto found = watches_.find(event->wd);
            if (found == watches_.end()) continue;
            const std::vector<Role> roles = found->second;
            // The kernel dropped the watch (its folder deleted), or the watch follows its folder elsewhere.
            const bool gone = event->mask & (IN_IGNORED | IN_MOVE_SELF);
            if (gone) {
                if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, event->wd);
                watches_.erase(found);
            }
            const std::string_view name = event->len ? event->name : "";
            const bool folder = event->mask & IN_ISDIR;
            const bool newFolder = folder && (event->mask & kNewFolder);
            // Only entries and sub-folders matter in a folder of entries (not the caches written beside
            // them).
            const bool entry = name.empty() || folder || name.ends_with(".desktop");
            for (const auto& role : roles) {
                switch (role.through) {
                case Through::itself:
                    if (gone) addOnce(lookAgain, role.target);
                    if (role.target.kind == Kind::programs) {
                        changed = changed || (event->mask & kProgramChanges);
                        break;
                    }
                    changed = changed || (entry && !(event->mask & IN_IGNORED));
                    if (newFolder) add(role.at / name, role.target, Through::subFolder);
                    break;
                case Through::subFolder:
                    // Its removal is told by its parent.
                    changed = changed || (entry && !gone);
                    break;
                case Through::parent:
                    if (gone || newFolder) addOnce(lookAgain, role.target);
                    break;
                }
            }
        }
    }
    for (const auto& target : lookAgain)
        // A folder that is there again, or for the first time, has new contents.
        if (watchAgain(target)) changed = true;
    return changed;
}

void WatchedAppBundles::tryUnwatchedAgain() {
    if (unwatched_.empty()) return;
    std::vector<Target> again;
    again.swap(unwatched_);
    for (const auto& target : again)
        watchAgain(target);
    if (!unwatched_.empty()) return;
    std::lock_guard lock(mutex_);
    watching_ = true;
    ++generation_;
}

void WatchedAppBundles::askAgain() {
    std::vector<std::string> files, ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, answer] : opened_)
            files.push_back(path);
        for (const auto& [id, answer] : paths_)
            ids.push_back(id);
    }
    std::map<std::string, std::optional<Bundle>> opened;
    std::map<std::string, std::optional<std::string>> paths;
    for (const auto& file : files)
        opened.emplace(file, inner_->open(file));
    for (const auto& id : ids)
        paths.emplace(id, inner_->applicationPath(id));
    std::lock_guard lock(mutex_);
    if (watching_) {
        opened_ = std::move(opened);
        paths_ = std::move(paths);
    }
    ++generation_;
}

void WatchedAppBundles::run() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    bool changed = false;
    for (;;) {
        // Waits for a change; once one came, for the folders to stay quiet a moment (an install writes many
        // files).
        const int ready = ::poll(fds, 2, changed ? settleMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (ready > 0) {
            changed = readEvents() || changed;
            continue;
        }
        if (changed) {
            changed = false;
            tryUnwatchedAgain();
            askAgain();
        }
    }
}

} // namespace velto
