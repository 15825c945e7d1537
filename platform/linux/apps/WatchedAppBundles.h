#pragma once

// Installed applications read once and kept: every answer of another AppBundles is kept until the folders it
// reads change. A thread of its own watches those folders (inotify) and, once a change has settled, asks
// again everything that was asked before and swaps the new answers in, so that callers (the deck's refresh on
// the GUI thread among them) only read what is kept. Only the first question about a file is asked on the
// caller's thread.
//
// Desktop entries depend on the XDG application folders (an entry added, changed or removed) and on the
// folders of PATH (an entry whose TryExec program is gone does not open).

#include "VeltoMacKit/deck/AppBundles.h"

#include <atomic>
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

    // Watches `folders` and their direct sub-folders (a missing folder through its parent, so that it is
    // seen when made).
    WatchedAppBundles(std::shared_ptr<AppBundles> inner, std::vector<std::filesystem::path> folders);
    // Stops the watching thread and joins it.
    ~WatchedAppBundles() override;
    WatchedAppBundles(const WatchedAppBundles&) = delete;
    WatchedAppBundles& operator=(const WatchedAppBundles&) = delete;

    // The XDG application folders and the folders of PATH.
    static std::vector<std::filesystem::path> desktopEntryFolders();

    std::optional<Bundle> open(const std::string& path) override;
    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    std::string applicationExtension() const override { return inner_->applicationExtension(); }
    std::optional<uint64_t> generation() override { return generation_.load(); }

private:
    // The kept answer for `key`, or `ask`'s, kept unless the folders changed meanwhile.
    template <class Answer, class Ask>
    Answer kept(std::map<std::string, Answer>& answers, const std::string& key, Ask ask);
    void run();
    void watchFolders();
    void askAgain();

    std::shared_ptr<AppBundles> inner_;
    std::vector<std::filesystem::path> folders_;
    std::mutex mutex_;
    std::map<std::string, std::optional<Bundle>> opened_;
    std::map<std::string, std::optional<std::string>> paths_;
    std::atomic<uint64_t> generation_{0};
    int inotify_ = -1;
    int wake_ = -1;
    // Touched by the constructor, then on the watching thread only.
    std::vector<int> watches_;
    // Owner: this object; stopped and joined in the destructor.
    std::thread thread_;
};

} // namespace velto
