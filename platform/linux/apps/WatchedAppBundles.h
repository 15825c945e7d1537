#pragma once

// Installed applications read once and kept: every answer of another AppBundles is kept until the folders it
// reads change. A thread of its own watches those folders (inotify) and, once a change has settled, asks
// again everything that was asked before and swaps the new answers in, so that callers (the deck's refresh on
// the GUI thread among them) only read what is kept. Only the first question about a file is asked on the
// caller's thread.
//
// Desktop entries depend on the XDG application folders and their sub-folders at any depth, links followed
// (an entry added, changed or removed), and on the folders of PATH (an entry whose TryExec program is gone
// does not open). After every settled change the watches are brought in line with the folders there are then:
// each folder of entries and every folder below it, each folder of programs, every folder on the way to them
// (for its own move or deletion), and the folder holding each link on the way or the first missing step (for
// that name). Bringing them in line changes nothing it watches, so one change is one look.
//
// A folder that cannot be read or searched is passed over, as GIO passes it over, and said once; its mode
// changing is watched for. Where a folder cannot be watched (no inotify instance or descriptor left, the
// watch limit reached, more folders below a folder of entries than are followed), this says so once in the
// log and keeps nothing: every question is asked afresh and generation() answers none, so that callers work
// their answers out again each time. Past the bounds, only the folders on the way down to where the walk
// stopped stay watched, so that the change that brings them back within bounds is seen.

#include "VeltoMacKit/deck/AppBundles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace velto {

class WatchedAppBundles final : public AppBundles {
public:
    // How long the folders must stay quiet after a change before the answers are asked again, and how long
    // after the first change they are asked again at the latest.
    static constexpr int settleMs = 200;
    static constexpr int settleCeilingMs = 1000;
    // Below a folder of entries, sub-folders are followed this deep and this many at the most.
    static constexpr int maxDepth = 16;
    static constexpr size_t maxFolders = 1000;

    struct Folders {
        // Where desktop entries are: watched with their sub-folders.
        std::vector<std::filesystem::path> entries;
        // Where programs are: only their own files count.
        std::vector<std::filesystem::path> programs;
    };

    // Watches `folders` (a missing folder through the folder where its way stops, so that it is seen when
    // made).
    WatchedAppBundles(std::shared_ptr<AppBundles> inner, Folders folders);
    // Stops the watching thread: joins it once it ended, or leaves it, held in a folder that stalls, to end
    // on its own (kStopWait).
    ~WatchedAppBundles() override;
    static constexpr std::chrono::milliseconds kStopWait{500};

    // The folders are first looked at on the watching thread, never the caller's; until then every question
    // is asked afresh and generation() answers none. Waits at most `wait` for that first look to be done
    // (the folders watched, or found not to be watchable); whether it is.
    bool waitForFirstLook(std::chrono::milliseconds wait);
    WatchedAppBundles(const WatchedAppBundles&) = delete;
    WatchedAppBundles& operator=(const WatchedAppBundles&) = delete;

    // The XDG application folders and the folders of PATH.
    static Folders desktopEntryFolders();

    std::optional<Bundle> open(const std::string& path) override;
    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    Told<std::optional<Bundle>> openTold(const std::string& path) override;
    Told<std::optional<std::string>> applicationPathTold(const std::string& bundleID) override;
    std::string applicationExtension() const override;
    // Moves once per settled change; none while some folder goes unwatched, or while an answer given could
    // not be told (it is asked again at the next call, and kept once told).
    std::optional<uint64_t> generation() override;

private:
    // What the watching thread uses, shared with it: a thread held in the kernel by a folder that stalls (a
    // network mount that does not answer) cannot be joined, so a stop leaves it to end on its own with
    // what it uses.
    class Watcher;
    std::shared_ptr<Watcher> watcher_;
    // Owner: this object; stopped in the destructor, and joined once it ended.
    std::thread thread_;
};

class WatchedAppBundles::Watcher {
public:
    using Bundle = AppBundles::Bundle;
    template <class Answer> using Told = AppBundles::Told<Answer>;
    Watcher(std::shared_ptr<AppBundles> inner, Folders folders);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    Told<std::optional<Bundle>> open(const std::string& path);
    Told<std::optional<std::string>> applicationPath(const std::string& bundleID);
    std::optional<uint64_t> generation();
    // The watching thread's work: watches the folders, then follows their changes until stop().
    void run();
    // Asks run() to end, and waits at most `wait` for it to have ended; whether it has.
    bool stop(std::chrono::milliseconds wait);
    bool waitForFirstLook(std::chrono::milliseconds wait);
    std::string applicationExtension() const { return inner_->applicationExtension(); }

private:
    enum class Kind : uint8_t { entries, programs };
    // A folder asked for, of one of the two kinds.
    struct Target {
        std::filesystem::path folder;
        Kind kind;
        bool operator==(const Target&) const = default;
    };
    // What a watch of changes inside a folder stands for: a folder of a target (the target's own folder or,
    // for entries, one below it), or, with a name, the folder holding that step of the way to the target (a
    // link, or the first one missing). One watch may serve several.
    struct Role {
        // Its place in targets_.
        size_t target;
        std::string name;
        // The named step's mode changing counts too: it could not be read.
        bool mode = false;
        bool operator==(const Role&) const = default;
    };
    // One folder found for a target: where it is below the target (empty for the target's own folder) and
    // which folder it is. Whether these differ tells a change in the folders themselves (one made, moved or
    // linked elsewhere).
    struct Found {
        std::string below;
        dev_t device;
        ino_t inode;
        bool operator==(const Found&) const = default;
    };
    // The watches of one bringing in line, and the first reason a folder could not be watched.
    struct Pass {
        std::map<int, std::vector<Role>> folders;
        std::set<int> ways;
        std::optional<std::string> failure;
    };
    // Where following the way to a folder ended: at the folder, at a step missing (or where nothing can be
    // found), or at a step that changed while it was followed, which is followed again.
    enum class Way : uint8_t { reached, missing, changing };
    // A folder's watch: added, the folder gone (or no folder), the folder not readable, or failed (the
    // pass's failure says why).
    enum class Watch : uint8_t { added, gone, unreadable, failed };

    // The kept answer for `key`, or `ask`'s, kept unless the folders changed meanwhile or it was not told.
    template <class Answer, class Ask>
    Told<Answer> kept(std::map<std::string, Answer>& answers, const std::string& key, const char* kind,
                      Ask ask);
    // run()'s watching, until stop().
    void follow();
    // Reads the waiting events; `changed` when they changed what the answers depend on, `reshaped` when the
    // folders to watch may differ.
    void readEvents(bool& changed, bool& reshaped);
    void readWays(bool& reshaped);
    // Watches the folders there are now and gives up the other watches; true when the folders found differ
    // from the last time.
    bool bringInLine();
    // Watches targets_[index] and the way to it; the folders found (none while it is missing).
    std::vector<Found> watchTarget(size_t index, Pass& pass);
    Way followWay(size_t index, Pass& pass, std::filesystem::path& reached);
    // Watches the folder reached and, for entries, every folder below it.
    Way watchBelow(size_t index, const std::filesystem::path& top, Pass& pass, std::vector<Found>& found);
    // Watches `folder`'s changes for `role`; the watch in `added`.
    Watch watchFolder(const std::filesystem::path& folder, Role role, Pass& pass, int* added = nullptr);
    // Watches a folder on the way down to what is watched; where it cannot be, how the way ends there.
    std::optional<Way> watchOnTheWay(size_t index, const std::filesystem::path& folder, Role role, Pass& pass,
                                     int* added = nullptr);
    // A folder that cannot be read or searched, passed over as GIO passes it over: watched for its mode
    // changing, and said once.
    Way passOver(size_t index, const std::filesystem::path& folder, Pass& pass, int error);
    void sayUnreadable(const std::filesystem::path& folder, int error);
    // After a walk below targets_[index] went past the bounds: of the watches of the folders it `listed`,
    // only those on the way down to `below` are kept.
    void keepOnlyTheWayTo(size_t index, const std::filesystem::path& below,
                          const std::map<std::string, int>& listed, Pass& pass);
    void fail(Pass& pass, const std::filesystem::path& folder, const std::string& why);
    void cannotWatch(const std::string& what);
    void askAgain();

    std::shared_ptr<AppBundles> inner_;
    std::mutex mutex_;
    std::map<std::string, std::optional<Bundle>> opened_;
    std::map<std::string, std::optional<std::string>> paths_;
    uint64_t generation_ = 0;
    // The questions last answered without being told (`kind` and the key), asked again at the next call.
    std::set<std::string> untold_;
    // Answers are kept only while every folder is watched.
    bool watching_ = false;
    // Changes inside folders, and the moves and deletions of the folders on the way: inotify keeps one set of
    // events per folder and instance, so with an instance of their own the folders on the way ask for no
    // more than that (and do not wake this thread for every file made beside the next step) whatever else a
    // folder serves.
    int inotify_ = -1;
    int ways_ = -1;
    int wake_ = -1;
    // Touched by the constructor, then on the watching thread only.
    std::vector<Target> targets_;
    std::map<int, std::vector<Role>> folders_;
    std::set<int> wayWatches_;
    std::vector<std::vector<Found>> found_;
    bool saidCannotWatch_ = false;
    std::set<std::string> saidUnreadable_;
    // Set once stop() asked run() to end; run() says nothing and asks nothing after it.
    std::atomic<bool> stopping_ = false;
    // Under mutex_: the first look at the folders done, run() ended.
    bool looked_ = false;
    bool ended_ = false;
    std::condition_variable stateChanged_;
};

} // namespace velto
