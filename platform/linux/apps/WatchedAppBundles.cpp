#include "platform/linux/apps/WatchedAppBundles.h"

#include "platform/linux/apps/DesktopEntryBundles.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace velto {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

WatchedAppBundles::WatchedAppBundles(std::shared_ptr<AppBundles> inner, std::vector<fs::path> folders)
    : inner_(std::move(inner))
    , folders_(std::move(folders))
    , inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    , wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // Without a watch nothing could tell when to ask again: then every question goes to the folders.
    if (inotify_ < 0 || wake_ < 0) return;
    // Watched before the first answer is kept, so that no change after it goes unseen.
    watchFolders();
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

std::vector<fs::path> WatchedAppBundles::desktopEntryFolders() {
    auto folders = DesktopEntryBundles::applicationFolders();
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (const auto folder = rest.substr(0, colon); !folder.empty()) folders.emplace_back(folder);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return folders;
}

template <class Answer, class Ask>
Answer WatchedAppBundles::kept(std::map<std::string, Answer>& answers, const std::string& key, Ask ask) {
    if (!thread_.joinable()) return ask();
    const uint64_t asked = generation_.load();
    {
        std::lock_guard lock(mutex_);
        if (const auto found = answers.find(key); found != answers.end()) return found->second;
    }
    Answer answer = ask();
    std::lock_guard lock(mutex_);
    // An answer read while the folders changed may be stale: it is not kept.
    if (generation_.load() == asked) answers.emplace(key, answer);
    return answer;
}

std::optional<AppBundles::Bundle> WatchedAppBundles::open(const std::string& path) {
    return kept(opened_, path, [&] { return inner_->open(path); });
}

std::optional<std::string> WatchedAppBundles::applicationPath(const std::string& bundleID) {
    return kept(paths_, bundleID, [&] { return inner_->applicationPath(bundleID); });
}

void WatchedAppBundles::watchFolders() {
    for (const int watch : watches_)
        ::inotify_rm_watch(inotify_, watch);
    watches_.clear();
    std::set<fs::path> watched;
    const auto add = [&](const fs::path& folder) {
        if (!watched.insert(folder).second) return;
        if (const int watch = ::inotify_add_watch(inotify_, folder.c_str(), kChanges | IN_ONLYDIR);
            watch >= 0)
            watches_.push_back(watch);
    };
    for (const auto& folder : folders_) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            // Seen when it is made.
            if (fs::is_directory(folder.parent_path(), error)) add(folder.parent_path());
            continue;
        }
        add(folder);
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error)) add(it->path());
    }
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
    opened_ = std::move(opened);
    paths_ = std::move(paths);
    ++generation_;
}

void WatchedAppBundles::run() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    bool changed = false;
    for (;;) {
        // Waits for a change; once one came, for the folders to stay quiet a moment (an install writes many
        // files).
        const int ready = ::poll(fds, 2, changed ? settleMs : -1);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (ready > 0 && fds[0].revents) {
            alignas(inotify_event) char buffer[4096];
            while (::read(inotify_, buffer, sizeof buffer) > 0) {
            }
            changed = true;
            continue;
        }
        if (ready == 0 && changed) {
            changed = false;
            watchFolders();
            askAgain();
        }
    }
}

} // namespace velto
