#include "platform/linux/apps/GioAppIndex.h"

#include "VeltoCore/base/HeldWait.h"
#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <glib.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velto {

namespace {

constexpr Logger kLog{kMacSubsystem, "surfaces"};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Why GIO would wait on `path`, which it reads by name, or read it without end: anything but a file or a
// folder there (a pipe, a socket, a device) holds GIO's read, with its lock, until something writes to it,
// and GIO reads a file whole, however large (a sparse file of gigabytes). Links are followed, as GIO follows
// them.
std::optional<std::string> notAFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    if (S_ISREG(status.st_mode)) {
        if (status.st_size <= off_t(GioAppIndex::maxFileBytes)) return std::nullopt;
        return path + " is larger than " + std::to_string(GioAppIndex::maxFileBytes) + " bytes";
    }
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

namespace {

// Why GIO could not read its lists of default apps in the configuration folders; none when it could.
std::optional<std::string> listsUnusable() {
    // GLib's own answer for the configuration folders, which it keeps from its first look.
    std::vector<std::filesystem::path> folders{g_get_user_config_dir()};
    for (const gchar* const* dir = g_get_system_config_dirs(); dir && *dir; ++dir)
        folders.emplace_back(*dir);
    for (const auto& folder : folders)
        if (auto why = listsNotFiles(folder, {"mimeapps.list"})) return why;
    return std::nullopt;
}

// Why GIO cannot index the XDG application folders now, or read its lists of default apps.
std::optional<std::string> indexProblem() {
    if (auto why = listsUnusable()) return why;
    return GioAppIndex::whyNot(DesktopEntryBundles::applicationFolders());
}

// The signal that nudges GIO's thread while a look-up there is overdue. Its handler does nothing and asks
// for the call it broke into to be made again: an open of a pipe, which waits for a writer and which no name
// reaches once the pipe is removed, is then made again by its name, finds nothing there and fails, and GIO
// passes the entry over. A wait a signal cannot break (a network folder that stalls) goes on until it
// answers.
int nudgeSignal() {
    return SIGRTMIN + 5;
}
void nudged(int) {}
constexpr auto kNudgeEvery = std::chrono::milliseconds(200);

// One look-up asked for: the work (the walk, then the look-up), and its answer once done.
struct Ask {
    std::function<std::optional<std::string>()> work;
    // Set as GIO's thread takes it up.
    WorkTaken taken;
    bool done = false;
    std::optional<std::string> why;
};

// The thread GIO's look-ups are made on, one at a time, in the order asked. Owner: the process; it is never
// stopped or destroyed, since a look-up held in the kernel (an open on a network folder that stalls) could
// not be joined. What it runs owns copies of its inputs and shares its results with the caller, and the
// thread touches nothing of the program's that an exit destroys (it logs nothing: callers say what it
// answered), so an exit with a look-up still held ends the process with it.
class LookUps {
public:
    static LookUps& shared() {
        static auto* lookUps = new LookUps;
        return *lookUps;
    }

    std::optional<std::string> run(std::function<void()> lookUp, std::chrono::milliseconds bound) {
        auto ask = std::make_shared<Ask>();
        ask->work = [lookUp = std::move(lookUp)]() -> std::optional<std::string> {
            if (auto why = indexProblem()) return why;
            lookUp();
            return std::nullopt;
        };
        std::unique_lock lock(mutex_);
        if (answersAgain_) {
            answersAgain_ = false;
            logToHub(kLog, "GIO answers again: applications are looked up as before");
        }
        if (overdue_) return refused("an earlier look-up has not ended");
        queue_.push_back(ask);
        wake_.notify_all();
        // A look-up that runs, or waits for a CPU on a busy machine, is not held by what it reads.
        if (!waitUnlessHeld(
                done_, lock, bound, [&] { return ask->done; }, [&] { return ask->taken; })) {
            // Not started yet, it is not made at all: the look-up before it is the one held.
            std::erase(queue_, ask);
            overdue_ = true;
            nudge(true);
            return refused("it did not answer within " + std::to_string(bound.count()) + " ms");
        }
        if (!ask->why) return std::nullopt;
        const std::string line = "GIO cannot index the installed applications: " + *ask->why;
        static bool saidIndex = false;
        if (!std::exchange(saidIndex, true))
            logToHub(kLog, line + "; what needs its index (launching an app, the default app of a link) is "
                                  "refused meanwhile");
        return line;
    }

private:
    LookUps() {
        struct sigaction action {};
        action.sa_handler = nudged;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(nudgeSignal(), &action, nullptr);
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        sigset_t nudges;
        sigemptyset(&nudges);
        sigaddset(&nudges, nudgeSignal());
        ::pthread_sigmask(SIG_UNBLOCK, &nudges, nullptr);
        std::unique_lock lock(mutex_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = nudgeSignal();
        event._sigev_un._tid = ::gettid();
        hasTimer_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (overdue_) nudge(true);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            const auto ask = std::move(queue_.front());
            queue_.pop_front();
            ask->taken = WorkTaken::now();
            auto work = std::exchange(ask->work, {});
            lock.unlock();
            auto why = work();
            work = {};
            lock.lock();
            ask->why = std::move(why);
            ask->done = true;
            if (std::exchange(overdue_, false)) {
                nudge(false);
                answersAgain_ = true;
                saidOverdue_ = false;
            }
            done_.notify_all();
        }
    }

    // Under mutex_: nudges this thread every little while from now on, or no more.
    void nudge(bool on) {
        if (!hasTimer_) return;
        itimerspec every{};
        if (on) {
            const auto nanoseconds = std::chrono::nanoseconds(kNudgeEvery).count();
            every.it_value.tv_nsec = every.it_interval.tv_nsec = long(nanoseconds);
        }
        ::timer_settime(timer_, 0, &every, nullptr);
    }

    // Under mutex_: why a look-up is refused while GIO does not answer, said once each time it stops.
    std::string refused(const std::string& why) {
        const std::string line =
            "GIO cannot tell which applications are installed: " + why +
            " (a file or folder it reads may hold it) - what needs it is refused until it "
            "answers again";
        if (!std::exchange(saidOverdue_, true)) logToHub(kLog, line);
        return line;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Ask>> queue_;
    // A caller gave up on the look-up made now.
    bool overdue_ = false;
    bool saidOverdue_ = false;
    // The overdue look-up ended: the next caller says so.
    bool answersAgain_ = false;
    bool hasTimer_ = false;
    timer_t timer_{};
};

} // namespace

std::optional<std::string> GioAppIndex::lookUpWithin(std::function<void()> lookUp,
                                                     std::chrono::milliseconds bound) {
    return LookUps::shared().run(std::move(lookUp), bound);
}

} // namespace velto
