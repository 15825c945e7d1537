#include "platform/linux/apps/WatchedAppBundles.h"

#include "platform/linux/apps/DesktopEntryBundles.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace velto {
namespace {

namespace fs = std::filesystem;

// The real desktop entries, with the thread of every question noted.
class NotedBundles final : public AppBundles {
public:
    std::optional<Bundle> open(const std::string& path) override {
        note();
        return entries_.open(path);
    }
    std::optional<std::string> applicationPath(const std::string& bundleID) override {
        note();
        return entries_.applicationPath(bundleID);
    }
    std::string applicationExtension() const override { return "desktop"; }

    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void note() {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    DesktopEntryBundles entries_;
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The deck asks every second: the entries are read once, and again only once their folders or PATH changed,
// on the watching thread.
TEST(WatchedAppBundlesThreadedTest, AnswersAreKeptUntilTheFoldersChangeAndAskedAgainOffTheCallersThread) {
    test::ScopedTemporaryDirectory dir;
    const auto apps = dir.path() / "applications";
    const auto bin = dir.path() / "bin";
    fs::create_directories(apps);
    fs::create_directories(bin);
    const char* path = std::getenv("PATH");
    const test::ScopedEnv searchPath("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    const auto tool = (apps / "Tool.desktop").string();
    const auto editor = (apps / "Editor.desktop").string();
    write(tool,
          "[Desktop Entry]\nType=Application\nName=Tool\nExec=velto-test-tool\nTryExec=velto-test-tool\n");
    write(editor, "[Desktop Entry]\nType=Application\nName=Editor\nExec=true\n");

    auto noted = std::make_shared<NotedBundles>();
    WatchedAppBundles watched(noted, {apps, bin});
    EXPECT_FALSE(watched.open(tool)) << "its program is not on PATH yet";
    ASSERT_TRUE(watched.open(editor));
    EXPECT_EQ(watched.open(editor)->name, "Editor");
    const auto asked = noted->threads().size();
    EXPECT_EQ(asked, 2u);
    for (int second = 0; second < 10; ++second) {
        watched.open(tool);
        watched.open(editor);
    }
    EXPECT_EQ(noted->threads().size(), asked);

    const auto before = watched.generation();
    write(bin / "velto-test-tool", "#!/bin/sh\n");
    fs::permissions(bin / "velto-test-tool", fs::perms::owner_all);
    write(editor, "[Desktop Entry]\nType=Application\nName=Writer\nExec=true\n");
    EXPECT_TRUE(waitFor([&] {
        const auto renamed = watched.open(editor);
        return watched.generation() != before && watched.open(tool) && renamed && renamed->name == "Writer";
    }));
    const auto threads = noted->threads();
    ASSERT_GT(threads.size(), asked);
    for (size_t i = asked; i < threads.size(); ++i)
        EXPECT_NE(threads[i], std::this_thread::get_id()) << "asked again on the caller's thread";
}

} // namespace
} // namespace velto
