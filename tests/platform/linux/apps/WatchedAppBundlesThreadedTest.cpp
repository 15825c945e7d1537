#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/WatchedAppBundles.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <set>
#include <sys/inotify.h>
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

    ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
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
    ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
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
    ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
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
            ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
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
            ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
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

// The inotify instances of this process.
std::set<int> inotifyInstances() {
    std::set<int> out;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(fd.path(), error) == "anon_inode:inotify")
            out.insert(std::stoi(fd.path().filename().string()));
    }
    return out;
}

// The watches that `instances` hold on folders of entries (the only ones that ask for IN_MODIFY).
size_t entryFolderWatches(const std::set<int>& instances) {
    size_t count = 0;
    for (const int fd : instances) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        for (std::string line; std::getline(info, line);) {
            const auto mask = line.find(" mask:");
            if (line.starts_with("inotify wd:") && mask != std::string::npos &&
                (std::stoul(line.substr(mask + 6), nullptr, 16) & IN_MODIFY))
                ++count;
        }
    }
    return count;
}

// Past the folders followed below a folder of entries nothing is kept, which the log says once, and only the
// folders on the way down to where the walk stopped stay watched (no folder a link led to elsewhere, whose
// every change would start the walk again); once the folders are fewer again, answers are kept again.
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
        {"more folders than followed, a few in each",
         [&] {
             // Twenty folders of fifty: the walk stops in the last, and without the first it would not.
             for (size_t folder = 0; folder < WatchedAppBundles::maxFolders; ++folder)
                 fs::create_directories(apps / ("g" + std::to_string(folder % 20)) / std::to_string(folder));
             return apps / "g0";
         }},
        {"a link to /",
         [&] {
             fs::create_directory_symlink("/", apps / "root");
             return apps / "root";
         }},
    };
    for (const auto& c : cases) {
        entry(tool, "Tool");
        const auto extra = c.make();
        test::ScopedLogCapture capture;
        {
            const auto before = inotifyInstances();
            WatchedAppBundles watched(noted, {{apps}, {bin}});
            ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
            std::set<int> own;
            std::ranges::set_difference(inotifyInstances(), before, std::inserter(own, own.end()));
            EXPECT_EQ(watched.generation(), std::nullopt) << c.what;
            EXPECT_LE(entryFolderWatches(own), size_t(WatchedAppBundles::maxDepth + 1)) << c.what;
            EXPECT_EQ(nameOf(watched, tool), "Tool") << c.what;
            entry(tool, "Writer");
            EXPECT_EQ(nameOf(watched, tool), "Writer") << c.what << ": the change was not seen";
            EXPECT_EQ(saidCannotWatch(capture).size(), 1u)
                << c.what << ": " << testing::PrintToString(capture->texts());
            fs::remove_all(extra);
            EXPECT_TRUE(waitFor([&] { return watched.generation().has_value(); })) << c.what;
        }
        for (const auto& made : fs::directory_iterator(apps))
            if (made.is_symlink())
                fs::remove(made);
            else if (made.is_directory())
                fs::remove_all(made);
    }
}

// A folder that is made and removed again and again beside the entries never lets the folders settle: a new
// app is still seen while it goes on.
TEST_F(WatchedAppBundlesThreadedTest, AFolderThatNeverStaysQuietStillLetsANewAppBeSeen) {
    // The changing folder is in memory where there is a file system in memory, linked from the entries: there
    // a busy disk never holds its changes back long enough for the folders to settle.
    std::optional<test::ScopedTemporaryDirectory> memory;
    if (fs::is_directory("/dev/shm")) {
        const test::ScopedEnv inMemory("TMPDIR", "/dev/shm");
        memory.emplace();
        fs::create_directory_symlink(memory->path(), apps / "memory");
    }
    const fs::path room = memory ? apps / "memory" : apps;
    WatchedAppBundles watched(noted, {{apps}, {bin}});
    ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
    const auto added = apps / "Added.desktop";
    EXPECT_FALSE(nameOf(watched, added));
    std::atomic<bool> stop = false;
    // A folder made and removed a thousand times a second, until the test has looked (and for three times
    // its longest wait at most). Owner: this test, which joins it before the folders go.
    std::thread churn([&] {
        for (int turn = 0; turn < 30000 && !stop; ++turn) {
            std::error_code error;
            fs::create_directory(room / "churn", error);
            fs::remove(room / "churn", error);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    entry(added, "Added");
    const bool seen = waitFor([&] { return nameOf(watched, added) == "Added"; });
    stop = true;
    churn.join();
    EXPECT_TRUE(seen) << "the new app was not seen while a folder kept changing";
}

// Gives up, or takes back, the power to read or search what modes forbid, on the calling thread only:
// capabilities belong to a thread. Whether it could.
bool overrideModes(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = on ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `check` on a thread of its own that has no power to read or search what its modes forbid, as any user
// but root; the threads it starts inherit that, and so does the reader of the user's files meanwhile, where
// the entries are read. False where that power cannot be given up.
bool withoutOverridingModes(const std::function<void()>& check) {
    bool dropped = false;
    std::thread([&] {
        dropped = overrideModes(false) &&
                  lookAtUserFilesWithin("test", [] { return overrideModes(false); }).value_or(false);
        if (dropped) check();
        lookAtUserFilesWithin("test", [] { return overrideModes(true); });
    }).join();
    return dropped;
}

// The lines that say a folder cannot be read.
std::vector<std::string> saidCannotRead(const test::ScopedLogCapture& capture) {
    std::vector<std::string> said;
    for (const auto& line : capture->texts("surfaces"))
        if (line.starts_with("cannot read ")) said.push_back(line);
    return said;
}

// A folder that cannot be read or searched is passed over, as GIO passes it over, and said once; everything
// else stays watched, and once its mode lets it be read, what is in it is seen.
TEST_F(WatchedAppBundlesThreadedTest, FoldersThatCannotBeReadArePassedOver) {
    const fs::path other = dir.path() / "other";
    const struct {
        const char* what;
        // The folder whose mode forbids it, the folder of entries asked for, and an entry behind the mode.
        fs::path locked;
        fs::path target;
        fs::path inside;
        fs::perms mode;
    } cases[] = {
        {"a sub-folder that cannot be read", apps / "locked", apps, apps / "locked/Inside.desktop",
         fs::perms::none},
        {"a folder of entries that cannot be read", other / "applications", other / "applications",
         other / "applications/Inside.desktop", fs::perms::none},
        {"a folder on the way that cannot be searched", other, other / "applications",
         other / "applications/Inside.desktop", fs::perms::owner_read},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.target);
        fs::create_directories(c.inside.parent_path());
        const auto& inside = c.inside;
        entry(inside, "Inside");
        fs::permissions(c.locked, c.mode);
        test::ScopedLogCapture capture;
        const bool ran = withoutOverridingModes([&] {
            WatchedAppBundles watched(noted, {{apps, c.target}, {bin}});
            ASSERT_TRUE(watched.waitForFirstLook(std::chrono::seconds(10)));
            EXPECT_TRUE(watched.generation()) << c.what << ": the watch was given up";
            EXPECT_EQ(nameOf(watched, tool), "Tool") << c.what;
            EXPECT_FALSE(nameOf(watched, inside)) << c.what;
            // Another look while it still cannot be read.
            const auto before = watched.generation();
            entry(apps / "Other.desktop", "Other");
            EXPECT_TRUE(waitFor([&] { return watched.generation() != before; })) << c.what;
            const auto looked = watched.generation();
            fs::permissions(c.locked, fs::perms::owner_all);
            EXPECT_TRUE(waitFor([&] { return nameOf(watched, inside) == "Inside"; }))
                << c.what << ": its mode changing was not seen";
            EXPECT_NE(watched.generation(), looked) << c.what;
        });
        fs::permissions(c.locked, fs::perms::owner_all);
        if (!ran) GTEST_SKIP() << "the power to override modes cannot be given up here";
        EXPECT_EQ(saidCannotRead(capture).size(), 1u)
            << c.what << ": " << testing::PrintToString(capture->texts());
        EXPECT_TRUE(saidCannotWatch(capture).empty()) << c.what;
        fs::remove_all(other);
        fs::remove_all(apps / "locked");
        fs::remove(apps / "Other.desktop");
    }
}

} // namespace
} // namespace velto

namespace velto {
namespace {

// A folder that stalls below a folder of entries (a network mount that no longer answers) holds the watching
// thread only: the caller that makes the watch and asks goes on (its questions asked afresh), and its end
// does not wait for the thread held there, which ends on its own once the folder answers.
TEST_F(WatchedAppBundlesThreadedTest, AFolderThatStallsHoldsUpNeitherTheCallerNorItsEnd) {
    const auto net = apps / "net";
    fs::create_directories(net);
    test::StalledFolder folder(net);
    if (!folder.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    folder.stall();
    // Lets the folder go at last, should something wait for it.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread letGo([&] {
        std::unique_lock lock(mutex);
        done.wait_for(lock, 30s, [&] { return finished; });
        folder.release();
    });

    auto watched = std::make_unique<WatchedAppBundles>(noted, WatchedAppBundles::Folders{{apps}, {bin}});
    EXPECT_EQ(nameOf(*watched, tool), "Tool");
    EXPECT_FALSE(watched->waitForFirstLook(200ms));
    EXPECT_FALSE(watched->generation());
    watched.reset();
    EXPECT_GT(folder.waiting(), 0u) << "held until the folder answered";
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    letGo.join();
}

} // namespace
} // namespace velto
