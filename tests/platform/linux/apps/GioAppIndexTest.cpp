#include "platform/linux/apps/GioAppIndex.h"

#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopSystemTools.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::XdgTree;

// GIO goes into every folder below an application folder, through every link, each time it is reached: the
// folders it could index, and those where it would go on without end.
TEST(GioAppIndexTest, FoldersGioWouldGoThroughWithoutEndAreNamed) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool usable;
    } cases[] = {
        {"sub-folders, entries and a link to a folder beside them",
         [](const fs::path& apps) {
             fs::create_directories(apps / "wine/Programs");
             std::ofstream(apps / "wine/Programs/App.desktop") << "[Desktop Entry]\n";
             fs::create_directories(apps / "../elsewhere/inner");
             fs::create_directory_symlink(apps / "../elsewhere", apps / "linked");
         },
         true},
        {"two links to one folder, each followed",
         [](const fs::path& apps) {
             fs::create_directories(apps / "one/two");
             fs::create_directory_symlink("one", apps / "a");
             fs::create_directory_symlink("one", apps / "b");
         },
         true},
        {"a folder named like an entry, which GIO does not go into",
         [](const fs::path& apps) { fs::create_directory_symlink("/", apps / "folder.desktop"); }, true},
        {"two links that go round",
         [](const fs::path& apps) {
             fs::create_directory_symlink("..", apps / "a");
             fs::create_directory_symlink("a", apps / "b");
         },
         false},
        {"a link to /", [](const fs::path& apps) { fs::create_directory_symlink("/", apps / "root"); },
         false},
        {"a link to /proc",
         [](const fs::path& apps) { fs::create_directory_symlink("/proc", apps / "proc"); }, false},
        {"folders deeper than the bound",
         [](const fs::path& apps) {
             fs::path deepest = apps;
             for (int depth = 0; depth <= GioAppIndex::maxDepth; ++depth)
                 deepest /= "d";
             fs::create_directories(deepest);
         },
         false},
        {"more folders than the bound",
         [](const fs::path& apps) {
             for (size_t folder = 0; folder <= GioAppIndex::maxFolders; ++folder)
                 fs::create_directories(apps / "f" / std::to_string(folder));
         },
         false},
    };
    for (const auto& c : cases) {
        test::ScopedTemporaryDirectory dir;
        const auto apps = dir.path() / "share/applications";
        fs::create_directories(apps);
        c.make(apps);
        const auto why = GioAppIndex::whyNot({dir.path() / "missing/applications", apps});
        EXPECT_EQ(!why, c.usable) << c.what << ": " << why.value_or("usable");
        if (why) EXPECT_TRUE(why->starts_with(apps.string() + " has ")) << *why;
    }
}

// GIO reads every entry and its lists of default apps by name, whatever stands there, and whole: a pipe holds
// that read until something writes to it, and a sparse file of gigabytes fills memory, so the folders are not
// for GIO then. A file, or a folder named like one, is.
TEST(GioAppIndexTest, APipeOrAHugeFileWhereGioReadsAFileIsNamed) {
    enum class Kind { pipe, huge, folder };
    const struct {
        const char* what;
        fs::path where;
        Kind kind;
    } cases[] = {
        {"an entry", "x.desktop", Kind::pipe},
        {"an entry in a sub-folder", "wine/x.desktop", Kind::pipe},
        {"the list of default apps", "mimeapps.list", Kind::pipe},
        {"the cache of types", "mimeinfo.cache", Kind::pipe},
        {"a folder named like a list", "defaults.list", Kind::folder},
        {"a sparse entry of 2 GB", "huge.desktop", Kind::huge},
        {"a sparse cache of types of 2 GB", "mimeinfo.cache", Kind::huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedTemporaryDirectory dir;
        const auto apps = dir.path() / "applications";
        const auto at = apps / c.where;
        fs::create_directories(at.parent_path());
        if (c.kind == Kind::folder) {
            fs::create_directory(at);
        } else if (c.kind == Kind::pipe) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        } else {
            std::ofstream(at) << "[Desktop Entry]\n";
            fs::resize_file(at, std::uintmax_t(2) << 30);
        }
        const auto why = GioAppIndex::whyNot({apps});
        if (c.kind == Kind::folder)
            EXPECT_FALSE(why) << *why;
        else if (c.kind == Kind::pipe)
            EXPECT_EQ(why, at.string() + " is a pipe, not a file");
        else
            EXPECT_EQ(why, at.string() + " is larger than " + std::to_string(GioAppIndex::maxFileBytes) +
                               " bytes");
        // In its place, a file is read as ever.
        fs::remove(at);
        std::ofstream(at) << "[Desktop Entry]\n";
        EXPECT_FALSE(GioAppIndex::whyNot({apps}));
    }
}

// A look-up that GIO does not end (a pipe it opens by name) holds its own thread, never the caller: the
// caller hears within the bound that GIO does not answer, the next one at once while it has not ended, and
// once it has - something wrote to the pipe, or the pipe is gone, which no writer can reach any more -
// look-ups are made again.
TEST(GioAppIndexThreadedTest, ALookUpThatDoesNotEndHoldsUpNobodyUntilItEnds) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> end;
    } cases[] = {
        {"something writes to the pipe",
         [](const fs::path& pipe) {
             const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(writer, 0);
             ::close(writer);
         }},
        {"the pipe is removed", [](const fs::path& pipe) { fs::remove(pipe); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedTemporaryDirectory dir;
        const auto pipe = dir.path() / "mimeapps.list";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const auto held = [pipe, ended] {
            // As GLib opens a key file: made again after a signal.
            int fd = -1;
            do
                fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd < 0 && errno == EINTR);
            if (fd >= 0) ::close(fd);
            ended->store(true);
        };
        const auto asked = std::chrono::steady_clock::now();
        const auto why = GioAppIndex::lookUpWithin(held, std::chrono::milliseconds(200));
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("did not answer within 200 ms"), std::string::npos) << *why;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "held up";
        auto ran = std::make_shared<std::atomic<bool>>(false);
        const auto next = GioAppIndex::lookUpWithin([ran] { ran->store(true); }, std::chrono::seconds(10));
        ASSERT_TRUE(next);
        EXPECT_NE(next->find("an earlier look-up has not ended"), std::string::npos) << *next;
        // Still held after a while of nudges: the pipe is there, and nothing wrote to it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(ended->load());

        c.end(pipe);
        bool done = false;
        for (int attempt = 0; attempt < 100 && !done; ++attempt) {
            done = !GioAppIndex::lookUpWithin([ran] { ran->store(true); }, std::chrono::seconds(1)) &&
                   ran->load();
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(done);
        EXPECT_TRUE(ended->load());
    }
}

// A look-up that is only slow - GIO reading many entries, or its thread waiting for a CPU on a busy machine -
// is waited for past the bound: only time held by what it reads counts.
TEST(GioAppIndexThreadedTest, ALookUpThatRunsPastTheBoundIsAnsweredNotRefused) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const auto working = [ran] {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 300);
        ran->store(true);
    };
    const auto why = GioAppIndex::lookUpWithin(working, std::chrono::milliseconds(50));
    EXPECT_FALSE(why) << *why;
    EXPECT_TRUE(ran->load());
}

// The walk before every look-up is made on GIO's thread too: a folder in an application folder that stalls,
// as a network mount that no longer answers, holds that thread and none of the callers of GIO's look-ups,
// each of which hears that GIO cannot tell; once it answers, they are made again.
TEST(GioAppIndexThreadedTest, AFolderThatStallsInAnApplicationFolderHoldsUpNoCaller) {
    const auto net = XdgTree::root / "home/applications/net";
    fs::create_directories(net);
    struct Remove {
        fs::path folder;
        ~Remove() { fs::remove_all(folder); }
    } remove{net};
    test::StalledFolder folder(net);
    if (!folder.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    folder.stall();

    const auto recorder = test::at("home/applications/org.example.Recorder.desktop");
    const struct {
        const char* caller;
        std::function<std::optional<std::string>()> ask;
    } callers[] = {
        {"a look-up", [] { return GioAppIndex::lookUpWithin([] {}); }},
        {"a link opened", [] { return GioAppOpener().openURL("velto-test:x", std::nullopt, true); }},
        {"an entry launched", [&] { return GioAppOpener::launch(recorder, {}); }},
        {"the camera key", [] { return DesktopSystemTools({}).missing(DeckOperation::Kind::cameraPreview); }},
        {"a window's class",
         [] {
             EXPECT_FALSE(DesktopEntryBundles::desktopIDForWindowClass("VeltoNoSuchClass"));
             return std::optional<std::string>("GIO cannot tell");
         }},
    };
    for (const auto& c : callers) {
        SCOPED_TRACE(c.caller);
        const auto why = c.ask();
        EXPECT_GT(folder.waiting(), 0u) << "the caller was held until the folder answered";
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("GIO cannot tell"), std::string::npos) << *why;
    }

    folder.release();
    bool done = false;
    for (int attempt = 0; attempt < 100 && !done; ++attempt) {
        done = !GioAppIndex::lookUpWithin([] {});
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(DesktopEntryBundles::desktopIDForWindowClass("FilesWindow"), "org.example.Files");
}

} // namespace
} // namespace velto
