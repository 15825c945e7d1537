#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/WatchedAppBundles.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

void entry(const fs::path& file, const std::string& name) {
    write(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n");
}

bool waitFor(const std::function<bool()>& condition) {
    return test::waitUntil(condition, 10s);
}

// Whether `unchanged` holds all through `span`.
bool holdsFor(std::chrono::milliseconds span, const std::function<bool()>& unchanged) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!unchanged()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return unchanged();
}

std::optional<std::string> nameOf(AppBundles& bundles, const fs::path& file) {
    const auto bundle = bundles.open(file.string());
    return bundle ? bundle->name : std::nullopt;
}

class WatchedAppBundlesThreadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(apps);
        fs::create_directories(bin);
        entry(tool, "Tool");
    }

    test::ScopedTemporaryDirectory dir;
    const fs::path apps = dir.path() / "applications";
    const fs::path bin = dir.path() / "bin";
    const fs::path tool = apps / "Tool.desktop";
    std::shared_ptr<NotedBundles> noted = std::make_shared<NotedBundles>();
};

// The deck asks every second: the entries are read once, and again only once their folders or PATH changed,
// on the watching thread.
TEST_F(WatchedAppBundlesThreadedTest, AnswersAreKeptUntilTheFoldersChangeAndAskedAgainOffTheCallersThread) {
    const char* path = std::getenv("PATH");
    const test::ScopedEnv searchPath("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    const auto tried = apps / "Tried.desktop";
    write(tried,
          "[Desktop Entry]\nType=Application\nName=Tried\nExec=velto-test-tool\nTryExec=velto-test-tool\n");

    WatchedAppBundles watched(noted, {{apps}, {bin}});
    EXPECT_FALSE(watched.open(tried.string())) << "its program is not on PATH yet";
    EXPECT_EQ(nameOf(watched, tool), "Tool");
    const auto asked = noted->threads().size();
    EXPECT_EQ(asked, 2u);
    for (int second = 0; second < 10; ++second) {
        watched.open(tried.string());
        watched.open(tool.string());
    }
    EXPECT_EQ(noted->threads().size(), asked);

    const auto before = watched.generation();
    ASSERT_TRUE(before);
    write(bin / "velto-test-tool", "#!/bin/sh\n");
    fs::permissions(bin / "velto-test-tool", fs::perms::owner_all);
    entry(tool, "Writer");
    EXPECT_TRUE(waitFor([&] {
        return watched.generation() != before && watched.open(tried.string()) &&
               nameOf(watched, tool) == "Writer";
    }));
    const auto threads = noted->threads();
    ASSERT_GT(threads.size(), asked);
    for (size_t i = asked; i < threads.size(); ++i)
        EXPECT_NE(threads[i], std::this_thread::get_id()) << "asked again on the caller's thread";
}

// An entry installed, or a program touched, is one look: the answers are asked again once and the generation
// moves once, and then all stays quiet.
TEST_F(WatchedAppBundlesThreadedTest, OneChangeIsOneLook) {
    WatchedAppBundles watched(noted, {{apps}, {bin}});
    EXPECT_EQ(nameOf(watched, tool), "Tool");
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"an entry written", [&] { entry(apps / "New.desktop", "New"); }},
        {"a program touched", [&] { write(bin / "program", ""); }},
    };
    for (const auto& c : cases) {
        const auto before = watched.generation();
        ASSERT_TRUE(before) << c.what;
        c.change();
        ASSERT_TRUE(waitFor([&] { return watched.generation() != before; })) << c.what;
        const auto asked = noted->threads().size();
        EXPECT_TRUE(holdsFor(2s, [&] { return watched.generation() == *before + 1; })) << c.what;
        EXPECT_EQ(noted->threads().size(), asked) << c.what << ": the entries were read again";
    }
}

// Folders that come, go and come back are watched again, and a new sub-folder from the moment it appears: a
// change in each is seen through the watch, though the answer before it was kept.
TEST_F(WatchedAppBundlesThreadedTest, FoldersMadeDeletedOrMovedAreWatchedAgain) {
    const fs::path later = dir.path() / "later" / "applications";
    WatchedAppBundles watched(noted, {{apps, later}, {bin}});
    const struct {
        const char* what;
        std::function<void()> makeWay;
        fs::path file;
        // None: the entry is gone with its folder.
        std::optional<std::string> name;
    } steps[] = {
        {"a sub-folder made", [&] { fs::create_directory(apps / "kde"); }, apps / "kde" / "Sub.desktop",
         "Sub"},
        {"the folder deleted", [&] { fs::remove_all(apps); }, tool, std::nullopt},
        {"the folder made again", [&] { fs::create_directory(apps); }, tool, "Tool 2"},
        {"the folder moved away", [&] { fs::rename(apps, dir.path() / "moved"); }, tool, std::nullopt},
        {"the folder made again after a move", [&] { fs::create_directory(apps); }, tool, "Tool 3"},
        {"a folder missing at the start", [&] { fs::create_directories(later); }, later / "Late.desktop",
         "Late"},
    };
    for (const auto& step : steps) {
        const auto kept = nameOf(watched, step.file);
        const auto before = watched.generation();
        ASSERT_TRUE(before) << step.what;
        step.makeWay();
        ASSERT_TRUE(waitFor([&] { return watched.generation() != before; })) << step.what;
        if (step.name) entry(step.file, *step.name);
        EXPECT_NE(kept, step.name) << step.what;
        EXPECT_TRUE(waitFor([&] { return nameOf(watched, step.file) == step.name; })) << step.what;
    }
    const auto settled = watched.generation();
    EXPECT_TRUE(holdsFor(2s, [&] { return watched.generation() == settled; })) << "looking again for good";
}

// A watch of the application folders as the desktop has them (the test's XDG tree), changed in the lowest of
// them, sys3/applications, which is missing until a case makes it.
class WatchedAppFoldersThreadedTest : public ::testing::Test {
protected:
    void TearDown() override { clear(); }
    void clear() {
        for (const auto& folder : {sys, moved, targets})
            fs::remove_all(folder);
    }

    const fs::path root = test::XdgTree::root;
    const fs::path sys = root / "sys3";
    const fs::path apps = sys / "applications";
    const fs::path moved = root / "sys3-moved";
    const fs::path targets = root / "sys3-targets";
    const fs::path one = targets / "one";
    const fs::path two = targets / "two";
};

// Points `link` at `folder` in one step, as `ln -sfn` does.
void pointLink(const fs::path& link, const fs::path& folder) {
    const auto made = link.parent_path() / ".velto-new-link";
    fs::create_directory_symlink(folder, made);
    fs::rename(made, link);
}

// The names a deck shows for a key stored by its file and for one stored by its identifier only.
std::pair<std::optional<std::string>, std::optional<std::string>>
shown(const DeckAppResolver& resolver, const fs::path& file, const std::string& id) {
    const auto name = [](const std::optional<DeckAppResolver::Resolved>& resolved) {
        return resolved ? std::optional<std::string>(resolved->name.str()) : std::nullopt;
    };
    return {name(resolver.resolve(file.string(), "")), name(resolver.resolve("", id))};
}

// Folders made, renamed, moved or linked, at any depth: once the change has settled the deck's answers
// follow it, and follow an entry then written into what it made; each change is one look, and then all
// stays quiet.
TEST_F(WatchedAppFoldersThreadedTest, EveryChangeOfTheFoldersIsFollowed) {
    ASSERT_FALSE(root.empty()) << "the XDG tree is made by the program's test environment";
    // Two folders a link may point at, with an entry of the same file name in each.
    const auto pointable = [&] {
        fs::create_directories(one);
        fs::create_directories(two);
        entry(one / "Pointed.desktop", "First");
        entry(two / "Pointed.desktop", "Second");
    };
    const struct {
        const char* what;
        std::function<void()> before;
        std::function<void()> change;
        // The key's entry, written once the change was seen.
        bool writtenAfter;
        fs::path file;
        std::string id;
        std::optional<std::string> was;
        std::optional<std::string> is;
    } cases[] = {
        {"a sub-folder renamed, then an entry added to it", [&] { fs::create_directories(apps / "kde"); },
         [&] { fs::rename(apps / "kde", apps / "kde2"); }, true, apps / "kde2/Renamed.desktop",
         "kde2-Renamed", std::nullopt, "Renamed"},
        {"a folder two deep made, then an entry", [&] { fs::create_directories(apps); },
         [&] { fs::create_directories(apps / "wine/Programs"); }, true, apps / "wine/Programs/Two.desktop",
         "wine-Programs-Two", std::nullopt, "Two"},
        {"the missing folder made as a link to a folder of entries",
         [&] {
             fs::create_directories(sys);
             fs::create_directories(one);
             entry(one / "Linked.desktop", "Linked");
         },
         [&] { fs::create_directory_symlink(one, apps); }, false, apps / "Linked.desktop", "Linked",
         std::nullopt, "Linked"},
        {"a linked sub-folder pointed elsewhere",
         [&] {
             pointable();
             fs::create_directories(apps);
             fs::create_directory_symlink(one, apps / "linked");
         },
         [&] { pointLink(apps / "linked", two); }, false, apps / "linked/Pointed.desktop", "linked-Pointed",
         "First", "Second"},
        {"the folder, a link, pointed elsewhere",
         [&] {
             pointable();
             fs::create_directories(sys);
             fs::create_directory_symlink(one, apps);
         },
         [&] { pointLink(apps, two); }, false, apps / "Pointed.desktop", "Pointed", "First", "Second"},
        {"a link to a folder of entries added as a sub-folder",
         [&] {
             fs::create_directories(one);
             entry(one / "Sub.desktop", "Sub");
             fs::create_directories(apps);
         },
         [&] { fs::create_directory_symlink(one, apps / "added"); }, false, apps / "added/Sub.desktop",
         "added-Sub", std::nullopt, "Sub"},
        {"the folder's parent moved away and the folder made again",
         [&] {
             fs::create_directories(apps);
             entry(apps / "Again.desktop", "Old");
         },
         [&] {
             fs::rename(sys, moved);
             fs::create_directories(apps);
         },
         true, apps / "Again.desktop", "Again", "Old", "New"},
        {"a link back up (a cycle), then an entry", [&] { fs::create_directories(apps); },
         [&] { fs::create_directory_symlink(apps, apps / "loop"); }, true, apps / "loop/Cycle.desktop",
         "loop-Cycle", std::nullopt, "Cycle"},
    };
    for (const auto& c : cases) {
        c.before();
        {
            WatchedAppBundles watched(std::make_shared<DesktopEntryBundles>(),
                                      {DesktopEntryBundles::applicationFolders(), {}});
            const DeckAppResolver resolver(watched);
            EXPECT_EQ(shown(resolver, c.file, c.id), std::make_pair(c.was, c.was)) << c.what;
            const auto before = watched.generation();
            ASSERT_TRUE(before) << c.what;
            c.change();
            EXPECT_TRUE(waitFor([&] { return watched.generation() != before; })) << c.what << ": not seen";
            uint64_t looks = 1;
            if (c.writtenAfter) {
                entry(c.file, *c.is);
                ++looks;
            }
            EXPECT_TRUE(waitFor([&] { return shown(resolver, c.file, c.id) == std::make_pair(c.is, c.is); }))
                << c.what << ": the deck shows " << testing::PrintToString(shown(resolver, c.file, c.id));
            EXPECT_TRUE(holdsFor(1s, [&] { return watched.generation() == *before + looks; }))
                << c.what << ": " << testing::PrintToString(watched.generation()) << " after "
                << testing::PrintToString(before);
        }
        clear();
    }
}

// The lines that say a folder cannot be watched.
std::vector<std::string> saidCannotWatch(const test::ScopedLogCapture& capture) {
    std::vector<std::string> said;
    for (const auto& line : capture->texts("surfaces"))
        if (line.starts_with("cannot watch ")) said.push_back(line);
    return said;
}

// Runs `check` on a thread of its own on which the system call `call` fails with `error`, as it does once
// the process or the user has none left; the threads `check` starts inherit it. False where no such filter
// can be installed.
bool withFailingCall(long call, int error, const std::function<void()>& check) {
    bool installed = false;
    std::thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(call), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without TSYNC the filter binds this thread only.
        installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (installed) check();
    }).join();
    return installed;
}

// Without a watch every question reads the entries afresh and the generation cannot tell: callers work their
// answers out again each time, and the log says why once.
TEST_F(WatchedAppBundlesThreadedTest, WhatCannotBeWatchedIsReadAgainAtEveryQuestion) {
    const struct {
        const char* what;
        long call;
        int error;
    } cases[] = {
        {"no inotify instance left", SYS_inotify_init1, EMFILE},
        {"no descriptor left for the wake-up", SYS_eventfd2, EMFILE},
        {"the watch limit reached", SYS_inotify_add_watch, ENOSPC},
    };
    for (const auto& c : cases) {
        entry(tool, "Tool");
        test::ScopedLogCapture capture;
        const bool ran = withFailingCall(c.call, c.error, [&] {
            WatchedAppBundles watched(noted, {{apps}, {bin}});
            EXPECT_EQ(watched.generation(), std::nullopt) << c.what;
            EXPECT_EQ(nameOf(watched, tool), "Tool") << c.what;
            entry(tool, "Writer");
            EXPECT_EQ(nameOf(watched, tool), "Writer") << c.what << ": the change was not seen";
        });
        if (!ran) GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(saidCannotWatch(capture).size(), 1u)
            << c.what << ": " << testing::PrintToString(capture->texts());
    }
}

// Past the folders followed below a folder of entries nothing is kept, which the log says once; once they
// are fewer again, answers are kept again.
TEST_F(WatchedAppBundlesThreadedTest, FoldersPastTheBoundsLeaveNothingKept) {
    const struct {
        const char* what;
        std::function<fs::path()> make;
    } cases[] = {
        {"folders deeper than followed",
         [&] {
             fs::path deepest = apps;
             for (int depth = 0; depth <= WatchedAppBundles::maxDepth; ++depth)
                 deepest /= "d";
             fs::create_directories(deepest);
             return deepest;
         }},
        {"more folders than followed",
         [&] {
             for (size_t folder = 0; folder <= WatchedAppBundles::maxFolders; ++folder)
                 fs::create_directory(apps / ("f" + std::to_string(folder)));
             return apps / "f0";
         }},
    };
    for (const auto& c : cases) {
        entry(tool, "Tool");
        const auto extra = c.make();
        test::ScopedLogCapture capture;
        {
            WatchedAppBundles watched(noted, {{apps}, {bin}});
            EXPECT_EQ(watched.generation(), std::nullopt) << c.what;
            EXPECT_EQ(nameOf(watched, tool), "Tool") << c.what;
            entry(tool, "Writer");
            EXPECT_EQ(nameOf(watched, tool), "Writer") << c.what << ": the change was not seen";
            EXPECT_EQ(saidCannotWatch(capture).size(), 1u)
                << c.what << ": " << testing::PrintToString(capture->texts());
            fs::remove(extra);
            EXPECT_TRUE(waitFor([&] { return watched.generation().has_value(); })) << c.what;
        }
        for (const auto& made : fs::directory_iterator(apps))
            if (made.is_directory()) fs::remove_all(made);
    }
}

} // namespace
} // namespace velto
