#include "platform/linux/apps/WatchedAppBundles.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
// A name made, removed or moved in a folder.
constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The folder itself moved or deleted (IN_IGNORED: its watch went with it).
constexpr uint32_t kSelfChanges = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
// The kernel's own bound on the links one path goes through.
constexpr int kMaxLinks = 40;
// How often a way that changes while it is followed is followed again.
constexpr int kAttempts = 3;

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Absolute and normal: "/usr/bin/" and "/usr/./bin" are "/usr/bin", as the way to them is followed.
fs::path absoluteFolder(const fs::path& folder) {
    std::error_code error;
    fs::path normal = fs::absolute(folder, error).lexically_normal();
    if (error) normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

template <class T> void addOnce(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Hands every event waiting on `inotify` to `handle`.
template <class Handle> void readAll(int inotify, Handle handle) {
    alignas(inotify_event) char buffer[4096];
    ssize_t length = 0;
    while ((length = ::read(inotify, buffer, sizeof buffer)) > 0) {
        for (const char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            handle(*event);
        }
    }
}

} // namespace

WatchedAppBundles::Watcher::Watcher(std::shared_ptr<AppBundles> inner, Folders folders)
    : inner_(std::move(inner))
    , inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    int error = errno;
    if (inotify_ >= 0) {
        ways_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        error = errno;
    }
    if (ways_ >= 0) {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        error = errno;
    }
    if (wake_ < 0) {
        cannotWatch("the application folders (" + errorText(error) + ")");
        return;
    }
    for (const auto& folder : folders.entries)
        addOnce(targets_, Target{absoluteFolder(folder), Kind::entries});
    for (const auto& folder : folders.programs)
        addOnce(targets_, Target{absoluteFolder(folder), Kind::programs});
}

WatchedAppBundles::Watcher::~Watcher() {
    for (const int fd : {inotify_, ways_, wake_})
        if (fd >= 0) ::close(fd);
}

bool WatchedAppBundles::Watcher::stop(std::chrono::milliseconds wait) {
    stopping_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }
    std::unique_lock lock(mutex_);
    return stateChanged_.wait_for(lock, wait, [&] { return ended_; });
}

bool WatchedAppBundles::Watcher::waitForFirstLook(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return stateChanged_.wait_for(lock, wait, [&] { return looked_; });
}

bool WatchedAppBundles::waitForFirstLook(std::chrono::milliseconds wait) {
    return watcher_->waitForFirstLook(wait);
}

WatchedAppBundles::WatchedAppBundles(std::shared_ptr<AppBundles> inner, Folders folders)
    : watcher_(std::make_shared<Watcher>(std::move(inner), std::move(folders))) {
    // Owner: this object, which stops it in the destructor and joins it once it ended; the thread shares
    // the watcher, so that one left held in a folder that stalls uses nothing this object frees.
    thread_ = std::thread([watcher = watcher_] { watcher->run(); });
}

WatchedAppBundles::~WatchedAppBundles() {
    if (watcher_->stop(kStopWait))
        thread_.join();
    else
        thread_.detach();
}

std::optional<AppBundles::Bundle> WatchedAppBundles::open(const std::string& path) {
    return watcher_->open(path).answer;
}

std::optional<std::string> WatchedAppBundles::applicationPath(const std::string& bundleID) {
    return watcher_->applicationPath(bundleID).answer;
}

AppBundles::Told<std::optional<AppBundles::Bundle>> WatchedAppBundles::openTold(const std::string& path) {
    return watcher_->open(path);
}

AppBundles::Told<std::optional<std::string>>
WatchedAppBundles::applicationPathTold(const std::string& bundleID) {
    return watcher_->applicationPath(bundleID);
}

std::string WatchedAppBundles::applicationExtension() const {
    return watcher_->applicationExtension();
}

std::optional<uint64_t> WatchedAppBundles::generation() {
    return watcher_->generation();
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

std::optional<uint64_t> WatchedAppBundles::Watcher::generation() {
    std::lock_guard lock(mutex_);
    // An answer that could not be told may differ at the next call: whatever was worked out from it is
    // worked out again.
    return watching_ && untold_.empty() ? std::optional<uint64_t>(generation_) : std::nullopt;
}

template <class Answer, class Ask>
AppBundles::Told<Answer> WatchedAppBundles::Watcher::kept(std::map<std::string, Answer>& answers,
                                                          const std::string& key, const char* kind, Ask ask) {
    std::optional<uint64_t> asked;
    {
        std::lock_guard lock(mutex_);
        if (watching_) {
            if (const auto found = answers.find(key); found != answers.end() && !untold_.contains(kind + key))
                return {found->second};
            asked = generation_;
        }
    }
    Told<Answer> answer = ask();
    std::lock_guard lock(mutex_);
    if (!answer.told) {
        // What was kept before stands until it can be told.
        untold_.insert(kind + key);
        if (const auto found = answers.find(key); watching_ && found != answers.end())
            answer.answer = found->second;
        return answer;
    }
    untold_.erase(kind + key);
    // An answer read while the folders changed may be stale: it is not kept.
    if (watching_ && asked == generation_) answers.insert_or_assign(key, answer.answer);
    return answer;
}

AppBundles::Told<std::optional<AppBundles::Bundle>>
WatchedAppBundles::Watcher::open(const std::string& path) {
    return kept(opened_, path, "open ", [&] { return inner_->openTold(path); });
}

AppBundles::Told<std::optional<std::string>>
WatchedAppBundles::Watcher::applicationPath(const std::string& bundleID) {
    return kept(paths_, bundleID, "path ", [&] { return inner_->applicationPathTold(bundleID); });
}

void WatchedAppBundles::Watcher::cannotWatch(const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        // What was kept may go stale with nothing to tell.
        watching_ = false;
        opened_.clear();
        paths_.clear();
        ++generation_;
    }
    if (saidCannotWatch_ || stopping_) return;
    saidCannotWatch_ = true;
    logToHub(kLog, "cannot watch " + what + ": installed applications are read again at every look");
}

void WatchedAppBundles::Watcher::fail(Pass& pass, const fs::path& folder, const std::string& why) {
    if (!pass.failure) pass.failure = folder.string() + " (" + why + ")";
}

WatchedAppBundles::Watcher::Watch WatchedAppBundles::Watcher::watchFolder(const fs::path& folder, Role role,
                                                                          Pass& pass, int* added) {
    const uint32_t mask = !role.name.empty()
                              ? kNameChanges | IN_DELETE_SELF | IN_MOVE_SELF | (role.mode ? IN_ATTRIB : 0)
                          : targets_[role.target].kind == Kind::entries ? kChanges
                                                                        : kProgramChanges;
    // Added to what the watch asks already: a folder may serve several roles, and its watch must not miss
    // anything while the roles are gone through.
    const int watch = ::inotify_add_watch(inotify_, folder.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD);
    if (watch < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return Watch::gone;
        if (error == EACCES) return Watch::unreadable;
        fail(pass, folder, errorText(error));
        return Watch::failed;
    }
    addOnce(pass.folders[watch], role);
    if (added) *added = watch;
    return Watch::added;
}

std::optional<WatchedAppBundles::Watcher::Way>
WatchedAppBundles::Watcher::watchOnTheWay(size_t index, const fs::path& folder, Role role, Pass& pass,
                                          int* added) {
    switch (watchFolder(folder, std::move(role), pass, added)) {
    case Watch::added:
        return std::nullopt;
    case Watch::gone:
        return Way::changing;
    case Watch::unreadable:
        return passOver(index, folder, pass, EACCES);
    case Watch::failed:
        break;
    }
    return Way::missing;
}

WatchedAppBundles::Watcher::Way WatchedAppBundles::Watcher::passOver(size_t index, const fs::path& folder,
                                                                     Pass& pass, int error) {
    // Its mode changing is a change of its name in the folder holding it.
    if (folder.has_relative_path())
        watchFolder(folder.parent_path(), Role{index, folder.filename().string(), true}, pass);
    sayUnreadable(folder, error);
    return Way::missing;
}

void WatchedAppBundles::Watcher::sayUnreadable(const fs::path& folder, int error) {
    if (!stopping_ && saidUnreadable_.insert(folder.string()).second)
        logToHub(kLog, "cannot read " + folder.string() + " (" + errorText(error) +
                           "): what is in it is passed over while it cannot be read");
}

WatchedAppBundles::Watcher::Way WatchedAppBundles::Watcher::followWay(size_t index, Pass& pass,
                                                                      fs::path& reached) {
    // Step by step, as the kernel follows a path: every folder on the way is watched for its own move or
    // deletion, and the folder holding a link, or the first step missing, for that name.
    const fs::path& folder = targets_[index].folder;
    std::deque<std::string> rest;
    for (const auto& step : folder.relative_path())
        rest.push_back(step.string());
    fs::path at = folder.root_path();
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        struct stat status {};
        if (::lstat(next.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            at = next;
            // The last step is watched as the target itself.
            if (rest.empty()) break;
            const int watch =
                ::inotify_add_watch(ways_, next.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (watch < 0) {
                const int error = errno;
                if (error == ENOENT || error == ENOTDIR) return Way::changing;
                if (error == EACCES) return passOver(index, next, pass, error);
                fail(pass, next, errorText(error));
                return Way::missing;
            }
            pass.ways.insert(watch);
            continue;
        }
        // The name is watched before it is read again, so that a change after the read is seen.
        if (const auto ended = watchOnTheWay(index, at, Role{index, name}, pass)) return *ended;
        if (::lstat(next.c_str(), &status) != 0) {
            const int error = errno;
            // The folder holding it cannot be searched.
            if (error == EACCES) return passOver(index, at, pass, error);
            if (error != ENOENT && error != ENOTDIR) fail(pass, next, errorText(error));
            return Way::missing;
        }
        if (S_ISDIR(status.st_mode)) return Way::changing;
        // A file where a folder should be, or a way that goes round: nothing can be found there.
        if (!S_ISLNK(status.st_mode) || ++links > kMaxLinks) return Way::missing;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length < 0) return Way::changing;
        if (size_t(length) >= target.size()) return Way::missing;
        target.resize(size_t(length));
        const fs::path to(target);
        std::vector<std::string> steps;
        for (const auto& step : to.relative_path())
            steps.push_back(step.string());
        rest.insert(rest.begin(), steps.begin(), steps.end());
        if (to.is_absolute()) at = to.root_path();
    }
    reached = at;
    return Way::reached;
}

WatchedAppBundles::Watcher::Way WatchedAppBundles::Watcher::watchBelow(size_t index, const fs::path& top,
                                                                       Pass& pass,
                                                                       std::vector<Found>& found) {
    int topWatch = -1;
    if (const auto ended = watchOnTheWay(index, top, Role{index, {}}, pass, &topWatch)) return *ended;
    struct stat status {};
    if (::stat(top.c_str(), &status) != 0) return Way::changing;
    found.push_back(Found{{}, status.st_dev, status.st_ino});
    if (targets_[index].kind == Kind::programs) return Way::reached;
    std::set<std::pair<dev_t, ino_t>> seen{{status.st_dev, status.st_ino}};
    // The watch of each folder listed, by where it is below the top.
    std::map<std::string, int> listed;
    // Breadth first: each folder is watched before it is listed, so that a folder made in it after the
    // listing is seen. A folder reached again (a link back up, or a second link to it) is noted under its new
    // name, which names its entries anew, but watched and listed once.
    std::deque<size_t> unlisted{0};
    while (!unlisted.empty()) {
        const fs::path below = found[unlisted.front()].below;
        unlisted.pop_front();
        const fs::path folder = below.empty() ? top : top / below;
        int watch = topWatch;
        if (!below.empty()) {
            const Watch watched = watchFolder(folder, Role{index, {}}, pass, &watch);
            if (watched == Watch::failed) return Way::missing;
            // As GIO, one that cannot be read is passed over. Its mode changing, like its going, is told by
            // the folder that held it.
            if (watched == Watch::unreadable) sayUnreadable(folder, EACCES);
            if (watched != Watch::added) continue;
        }
        listed.emplace(below.string(), watch);
        const auto depth = std::distance(below.begin(), below.end());
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (!it->is_directory(typeError) || ::stat(it->path().c_str(), &status) != 0) continue;
            if (depth >= maxDepth || found.size() > maxFolders) {
                fail(pass, top,
                     depth >= maxDepth ? "folders deeper than " + std::to_string(maxDepth) + " below it"
                                       : "more than " + std::to_string(maxFolders) + " folders below it");
                keepOnlyTheWayTo(index, below, listed, pass);
                return Way::missing;
            }
            found.push_back(Found{(below / it->path().filename()).string(), status.st_dev, status.st_ino});
            if (seen.insert({status.st_dev, status.st_ino}).second) unlisted.push_back(found.size() - 1);
        }
        if (error == std::errc::permission_denied) {
            sayUnreadable(folder, EACCES);
        } else if (error && error != std::errc::no_such_file_or_directory &&
                   error != std::errc::not_a_directory) {
            fail(pass, folder, error.message());
            return Way::missing;
        }
    }
    return Way::reached;
}

void WatchedAppBundles::Watcher::keepOnlyTheWayTo(size_t index, const fs::path& below,
                                                  const std::map<std::string, int>& listed, Pass& pass) {
    // Past the bounds the folders below the top are not watched, but for those on the way down to where the
    // walk stopped: the change that ends it there (the link that led so far taken away) is seen.
    std::set<int> way;
    for (fs::path step = below;; step = step.parent_path()) {
        if (const auto found = listed.find(step.string()); found != listed.end()) way.insert(found->second);
        if (step.empty()) break;
    }
    const Role role{index, {}};
    for (const auto& [name, watch] : listed) {
        if (way.contains(watch)) continue;
        auto& roles = pass.folders[watch];
        std::erase(roles, role);
        if (!roles.empty()) continue;
        pass.folders.erase(watch);
        ::inotify_rm_watch(inotify_, watch);
    }
}

std::vector<WatchedAppBundles::Watcher::Found> WatchedAppBundles::Watcher::watchTarget(size_t index,
                                                                                       Pass& pass) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path reached;
        Way way = followWay(index, pass, reached);
        std::vector<Found> found;
        if (way == Way::reached) way = watchBelow(index, reached, pass, found);
        if (way == Way::reached) return found;
        if (way == Way::missing) return {};
    }
    fail(pass, targets_[index].folder, "it kept changing while it was looked at");
    return {};
}

bool WatchedAppBundles::Watcher::bringInLine() {
    Pass pass;
    std::vector<std::vector<Found>> found;
    for (size_t index = 0; index < targets_.size(); ++index)
        found.push_back(watchTarget(index, pass));
    // Their IN_IGNORED then finds no watch and is passed over.
    for (const auto& [watch, roles] : folders_)
        if (!pass.folders.contains(watch)) ::inotify_rm_watch(inotify_, watch);
    for (const int watch : wayWatches_)
        if (!pass.ways.contains(watch)) ::inotify_rm_watch(ways_, watch);
    folders_ = std::move(pass.folders);
    wayWatches_ = std::move(pass.ways);
    const bool changed = found != found_;
    found_ = std::move(found);
    if (pass.failure) {
        cannotWatch(*pass.failure);
        return changed;
    }
    std::lock_guard lock(mutex_);
    if (watching_) return changed;
    // Every folder is watched again: what is asked from now on can be kept.
    watching_ = true;
    return true;
}

void WatchedAppBundles::Watcher::readEvents(bool& changed, bool& reshaped) {
    readAll(inotify_, [&](const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: every folder is looked at again.
            changed = reshaped = true;
            return;
        }
        // A watch given up: the IN_IGNORED its removal causes among them.
        const auto found = folders_.find(event.wd);
        if (found == folders_.end()) return;
        const std::vector<Role> roles = found->second;
        if (event.mask & IN_IGNORED) folders_.erase(found);
        const bool self = event.mask & kSelfChanges;
        const std::string_view name = event.len ? event.name : "";
        const bool folder = event.mask & IN_ISDIR;
        for (const auto& role : roles) {
            if (!role.name.empty()) {
                // Only the step of the way counts here (and its mode, where it could not be read), and the
                // folder holding it going.
                const uint32_t counts = kNameChanges | (role.mode ? IN_ATTRIB : 0);
                reshaped = reshaped || self || (name == role.name && (event.mask & counts));
            } else if (self) {
                changed = reshaped = true;
            } else if (targets_[role.target].kind == Kind::programs) {
                changed = changed || (event.mask & kProgramChanges);
            } else if (folder || name.ends_with(".desktop")) {
                // Only entries and folders matter in a folder of entries (not the caches written beside
                // them).
                changed = true;
                reshaped = reshaped || folder;
            } else if (event.mask & kNameChanges) {
                // A link made, removed or moved: it may lead to a folder.
                reshaped = true;
            }
        }
    });
}

void WatchedAppBundles::Watcher::readWays(bool& reshaped) {
    readAll(ways_, [&](const inotify_event& event) {
        const auto found = wayWatches_.find(event.wd);
        if (found != wayWatches_.end() && (event.mask & IN_IGNORED)) wayWatches_.erase(found);
        // A folder on the way moved or deleted, or events lost.
        if (found != wayWatches_.end() || (event.mask & IN_Q_OVERFLOW)) reshaped = true;
    });
}

void WatchedAppBundles::Watcher::askAgain() {
    std::vector<std::string> files, ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, answer] : opened_)
            files.push_back(path);
        for (const auto& [id, answer] : paths_)
            ids.push_back(id);
    }
    std::map<std::string, Told<std::optional<Bundle>>> opened;
    std::map<std::string, Told<std::optional<std::string>>> paths;
    for (const auto& file : files)
        opened.emplace(file, inner_->openTold(file));
    for (const auto& id : ids)
        paths.emplace(id, inner_->applicationPathTold(id));
    std::lock_guard lock(mutex_);
    if (watching_) {
        // Every answer kept was asked again just now: what is still untold is among them, and one that was
        // never kept (untold at its first asking, and perhaps never asked again) holds up no generation.
        untold_.clear();
        // What could not be told now stays as it was known, and is asked again at the next call.
        const auto swapIn = [&](auto& kept, auto& fresh, const char* kind) {
            for (auto& [key, answer] : fresh) {
                if (answer.told) {
                    kept.insert_or_assign(key, std::move(answer.answer));
                    untold_.erase(kind + key);
                } else {
                    untold_.insert(kind + key);
                }
            }
        };
        swapIn(opened_, opened, "open ");
        swapIn(paths_, paths, "path ");
    }
    ++generation_;
}

void WatchedAppBundles::Watcher::run() {
    if (wake_ >= 0) follow();
    std::lock_guard lock(mutex_);
    looked_ = ended_ = true;
    stateChanged_.notify_all();
}

void WatchedAppBundles::Watcher::follow() {
    // Watched before the first answer is kept, so that no change after it goes unseen; meanwhile answers
    // are asked afresh each time. This comes first on this thread: a folder that stalls holds it, not the
    // caller that made this.
    bringInLine();
    {
        std::lock_guard lock(mutex_);
        looked_ = true;
        stateChanged_.notify_all();
    }
    using Clock = std::chrono::steady_clock;
    pollfd fds[3] = {{inotify_, POLLIN, 0}, {ways_, POLLIN, 0}, {wake_, POLLIN, 0}};
    bool changed = false;
    bool reshaped = false;
    // When the first change not yet followed came.
    std::optional<Clock::time_point> since;
    for (;;) {
        // Waits for a change; once one came, for the folders to stay quiet a moment (an install writes many
        // files), but no longer than the ceiling after it (a folder that never stays quiet).
        int timeout = -1;
        if (since) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *since + std::chrono::milliseconds(settleCeilingMs) - Clock::now());
            timeout = int(std::clamp<int64_t>(left.count(), 0, settleMs));
        }
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents || stopping_) return;
        if (ready > 0) {
            if (fds[0].revents) readEvents(changed, reshaped);
            if (fds[1].revents) readWays(reshaped);
            if ((changed || reshaped) && !since) since = Clock::now();
            if (!since || Clock::now() < *since + std::chrono::milliseconds(settleCeilingMs)) continue;
        }
        if (changed || reshaped) {
            // Watching what there is now changes none of it: this causes no further turn.
            if (bringInLine()) changed = true;
            if (stopping_) return;
            if (changed) askAgain();
            changed = reshaped = false;
        }
        since.reset();
    }
}

} // namespace velto
