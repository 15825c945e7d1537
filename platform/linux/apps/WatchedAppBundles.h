#pragma once

// Installed applications read once and kept: every answer of another AppBundles is kept until the folders it
// reads change. A thread of its own watches those folders (inotify) and, once a change has settled, asks
// again everything that was asked before and swaps the new answers in, so that callers (the deck's refresh on
// the GUI thread among them) only read what is kept. Only the first question about a file is asked on the
// caller's thread.
//
// Desktop entries depend on the XDG application folders (an entry added, changed or removed) and on the
// folders of PATH (an entry whose TryExec program is gone does not open). Watches are made once: a new
// sub-folder of an application folder gets one when it appears, and only a folder that was deleted or moved
// away is looked for again (through its nearest existing parent, so that it is seen when made again).
//
// Where a folder cannot be watched (no inotify instance or descriptor left, the watch limit reached), this
// says so once in the log and keeps nothing: every question is asked afresh and generation() answers none,
// so that callers work their answers out again each time.

#include "VeltoMacKit/deck/AppBundles.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto {

class WatchedAppBundles final : public AppBundles {
public:
    // How long the folders must stay quiet after a change before the answers are asked again.
    static constexpr int settleMs = 200;

    struct Folders {
        // Where desktop entries are: watched with their direct sub-folders.
        std::vector<std::filesystem::path> entries;
        // Where programs are: only their own files count.
        std::vector<std::filesystem::path> programs;
    };

    // Watches `folders` (a missing folder through its nearest existing parent, so that it is seen when made).
    WatchedAppBundles(std::shared_ptr<AppBundles> inner, Folders folders);
    // Stops the watching thread and joins it.
    ~WatchedAppBundles() override;
    WatchedAppBundles(const WatchedAppBundles&) = delete;
    WatchedAppBundles& operator=(const WatchedAppBundles&) = delete;

    // The XDG application folders and the folders of PATH.
    static Folders desktopEntryFolders();

    std::optional<Bundle> open(const std::string& path) override;
    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    std::string applicationExtension() const override { return inner_->applicationExtension(); }
    // Moves once per settled change; none while some folder goes unwatched.
    std::optional<uint64_t> generation() override;

private:
    enum class Kind : uint8_t { entries, programs };
    // A folder asked for, of one of the two kinds.
    struct Target {
        std::filesystem::path folder;
        Kind kind;
        bool operator==(const Target&) const = default;
    };
    // What one inotify watch stands for: the target itself, one of its sub-folders, or, while the target is
    // missing, its nearest existing parent. One watch may serve several (the same folder reached twice).
    enum class Through : uint8_t { itself, subFolder, parent };
    struct Role {
        Target target;
        Through through;
        std::filesystem::path at;
        bool operator==(const Role&) const = default;
    };

    // The kept answer for `key`, or `ask`'s, kept unless the folders changed meanwhile.
    template <class Answer, class Ask>
    Answer kept(std::map<std::string, Answer>& answers, const std::string& key, Ask ask);
    void run();
    // Reads the waiting events; true when they changed what the answers depend on.
    bool readEvents();
    // Watches `target` (or its nearest existing parent); true when the target itself is watched now.
    bool watch(const Target& target);
    bool add(const std::filesystem::path& at, const Target& target, Through through);
    // Watches `target` again unless it is still missing and watched through the same parent; true when the
    // target itself is watched now.
    bool watchAgain(const Target& target);
    // Forgets every watch of `target`, removing those no other target needs.
    void unwatch(const Target& target);
    void tryUnwatchedAgain();
    void cannotWatch(const std::string& what, int error);
    void askAgain();

    std::shared_ptr<AppBundles> inner_;
    std::mutex mutex_;
    std::map<std::string, std::optional<Bundle>> opened_;
    std::map<std::string, std::optional<std::string>> paths_;
    uint64_t generation_ = 0;
    // Answers are kept only while every folder is watched.
    bool watching_ = false;
    int inotify_ = -1;
    int wake_ = -1;
    // Touched by the constructor, then on the watching thread only.
    std::vector<Target> targets_;
    std::map<int, std::vector<Role>> watches_;
    std::vector<Target> unwatched_;
    bool saidCannotWatch_ = false;
    // Owner: this object; stopped and joined in the destructor.
    std::thread thread_;
};

} // namespace velto
