#include "VeltoCore/base/UserFile.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"
#include "tests/support/StalledMount.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A socket bound at `path`, as a program leaves one in the runtime folder.
int bindSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::size_t maxBytes;
    UserFileError error;
    std::string bytes;
    LastLink last = LastLink::follow;
};

TEST(UserFileTest, ReadsOnlyARegularFileWithinItsBound) {
    test::ScopedTemporaryDirectory folder;
    int socket = -1;
    const std::vector<Case> cases{
        {"a regular file", [](auto& p) { writeFile(p, "[KDE]\nx=1\n"); }, 1024, UserFileError::none,
         "[KDE]\nx=1\n"},
        {"a file of exactly the bound", [](auto& p) { writeFile(p, "12345678"); }, 8, UserFileError::none,
         "12345678"},
        {"a file one byte over the bound", [](auto& p) { writeFile(p, "123456789"); }, 8,
         UserFileError::tooLarge, ""},
        {"an empty file", [](auto& p) { writeFile(p, ""); }, 8, UserFileError::none, ""},
        {"nothing", [](auto&) {}, 1024, UserFileError::missing, ""},
        {"a pipe", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 1024, UserFileError::notRegular,
         ""},
        {"a link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); }, 1024,
         UserFileError::notRegular, ""},
        {"a folder", [](auto& p) { fs::create_directory(p); }, 1024, UserFileError::notRegular, ""},
        {"a socket", [&](auto& p) { ASSERT_GE(socket = bindSocket(p), 0); }, 1024, UserFileError::notRegular,
         ""},
        {"a sparse file of 2 GB",
         [](auto& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
             ::close(fd);
         },
         1 << 20, UserFileError::tooLarge, ""},
        // Its size says 0, and it reads far more than the bound: cut off, never read whole.
        {"a file that claims less than it holds", [](auto& p) { fs::create_symlink("/proc/self/maps", p); },
         16, UserFileError::tooLarge, ""},
        {"a link where none is followed",
         [&](auto& p) {
             writeFile(folder.path() / "target", "x");
             fs::create_symlink(folder.path() / "target", p);
         },
         1024, UserFileError::notRegular, "", LastLink::refuse},
        {"a link that is followed", [&](auto& p) { fs::create_symlink(folder.path() / "target", p); }, 1024,
         UserFileError::none, "x"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = folder.path() / ("file" + std::to_string(n++));
        c.plant(path);
        const UserFile read = readUserFile(path, c.maxBytes, c.last);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(bool(read), c.error == UserFileError::none);
        EXPECT_EQ(read.problem().empty(), c.error == UserFileError::none);
        // The same through the folder's descriptor, and on a thread with a wait.
        const int held = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(readUserFileAt(held, path.filename(), c.maxBytes, c.last).error, c.error);
        ::close(held);
        const UserFile waited = readUserFileWithin(path, c.maxBytes, std::chrono::seconds(30), c.last);
        EXPECT_EQ(waited.error, c.error);
        EXPECT_EQ(waited.bytes, c.bytes);
    }
    if (socket >= 0) ::close(socket);
}

TEST(UserFileTest, SaysWhatStandsThereInsteadOfAFile) {
    test::ScopedTemporaryDirectory folder;
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(readUserFile(folder.path() / "pipe", 10).problem(), "is a pipe, not a file");
    EXPECT_EQ(readUserFile("/dev/zero", 10).problem(), "is a device, not a file");
    EXPECT_EQ(readUserFile(folder.path(), 10).problem(), "is a folder, not a file");
}

TEST(UserFileTest, AnOpenFileIsReadFromItsDescriptorWithinTheBound) {
    test::ScopedTemporaryDirectory folder;
    writeFile(folder.path() / "settings.json", "{\"k\": 1}");
    const int fd = ::open((folder.path() / "settings.json").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(readOpenUserFile(fd, 100).bytes, "{\"k\": 1}");
    ::close(fd);
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(readOpenUserFile(zero, 100).error, UserFileError::notRegular);
    ::close(zero);
}

TEST(UserFileThreadedTest, AFolderThatStallsHoldsTheCallerOnlyForItsWait) {
    test::ScopedTemporaryDirectory root;
    const fs::path share = root.path() / "share";
    fs::create_directory(share);
    writeFile(share / "kdeglobals", "[KDE]\n");
    writeFile(share / "other", "other");
    test::StalledFolder stalled(share);
    if (!stalled.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    stalled.stall();

    const UserFile first = readUserFileWithin(share / "kdeglobals", 1024, std::chrono::milliseconds(100));
    EXPECT_EQ(first.error, UserFileError::stalled);
    EXPECT_EQ(stalled.waiting(), 1u);
    // Asked again while that read is still stuck: answered at once, with no second open waiting.
    EXPECT_EQ(readUserFileWithin(share / "kdeglobals", 1024, std::chrono::hours(1)).error,
              UserFileError::stalled);
    EXPECT_EQ(stalled.waiting(), 1u);
    // Another file of that folder gets its own wait.
    EXPECT_EQ(readUserFileWithin(share / "other", 1024, std::chrono::milliseconds(100)).error,
              UserFileError::stalled);

    // Once the folder answers, so does the next read.
    stalled.release();
    UserFile later{.error = UserFileError::stalled};
    for (int i = 0; i < 200 && !later; ++i) {
        later = readUserFileWithin(share / "kdeglobals", 1024, std::chrono::seconds(5));
        if (!later) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(later.bytes, "[KDE]\n");
}

// Any look at the user's files by name - here a stat and a read that make one answer - on a mount that stops
// answering: the caller hears within its wait that it cannot tell, a second look of the same kind at once;
// a read made inside a look runs within it rather than waiting its turn behind it. Once the mount answers,
// so does the next look.
TEST(UserFileThreadedTest, ALookAtFilesByNameIsHeldOnlyForItsWait) {
    test::ScopedTemporaryDirectory root;
    const fs::path backing = root.path() / "backing";
    fs::create_directory(backing);
    writeFile(backing / "settings", "kept");
    test::StalledMount mount(backing, root.path() / "home");
    if (!mount.isAvailable()) GTEST_SKIP() << "no FUSE mount can be made here";
    const auto look = [file = root.path() / "home/settings"] {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) return std::string("none");
        return readUserFileWithin(file, 1024).bytes;
    };
    EXPECT_EQ(lookAtUserFilesWithin("settings", look, std::chrono::seconds(5)), "kept");

    mount.stall();
    EXPECT_FALSE(lookAtUserFilesWithin("settings", look, std::chrono::milliseconds(100)));
    EXPECT_EQ(mount.waiting(), 1u);
    EXPECT_FALSE(lookAtUserFilesWithin("settings", look, std::chrono::hours(1)));
    EXPECT_EQ(mount.waiting(), 1u) << "asked again while the first look is held";

    mount.release();
    std::optional<std::string> later;
    for (int i = 0; i < 200 && !later; ++i) {
        later = lookAtUserFilesWithin("settings", look, std::chrono::seconds(5));
        if (!later) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(later, "kept");
}

// A look over what stands at a path finds what would hold a library that opens it by name, to the bounds'
// depth and count, and passes what a library reads as it always has.
TEST(UserFileTest, ALookOverAFolderFindsWhatWouldHoldALibrary) {
    using Plant = std::function<void(const fs::path&)>;
    const Plant pipeDeep = [](const fs::path& root) {
        fs::create_directories(root / "a/b");
        writeFile(root / "a/fine", "x");
        ASSERT_EQ(::mkfifo((root / "a/b/pipe").c_str(), 0600), 0);
    };
    const auto bounds = [](int depth, std::size_t entries = 100) {
        UserFolderBounds b;
        b.depth = depth;
        b.mostEntries = entries;
        b.mostFileBytes = 1000;
        return b;
    };
    struct LookCase {
        const char* what;
        Plant plant;
        UserFolderBounds bounds;
        UserFileError error;
        // Where the look stopped, below the root.
        const char* where = "";
    };
    UserFolderBounds notIntoA = bounds(3);
    notIntoA.lookInto = [](const fs::path& relative) { return relative != "a"; };
    const LookCase cases[] = {
        {"a small file", [](const fs::path& root) { writeFile(root, "x"); }, bounds(1), UserFileError::none},
        {"nothing", [](const fs::path&) {}, bounds(1), UserFileError::missing},
        {"a pipe", [](const fs::path& root) { ::mkfifo(root.c_str(), 0600); }, bounds(1),
         UserFileError::notRegular},
        {"a file over the bound", [](const fs::path& root) { writeFile(root, std::string(1001, 'x')); },
         bounds(1), UserFileError::tooLarge},
        {"a pipe two folders down", pipeDeep, bounds(3), UserFileError::notRegular, "a/b/pipe"},
        {"a pipe below the depth", pipeDeep, bounds(2), UserFileError::none},
        {"a pipe in a folder not looked into", pipeDeep, notIntoA, UserFileError::none},
        {"a link to /dev/zero",
         [](const fs::path& root) {
             fs::create_directories(root);
             fs::create_symlink("/dev/zero", root / "left_ptr");
         },
         bounds(1), UserFileError::notRegular, "left_ptr"},
        {"a 2 GB sparse file",
         [](const fs::path& root) {
             fs::create_directories(root);
             std::ofstream(root / "big").close();
             fs::resize_file(root / "big", 2ull << 30);
         },
         bounds(1), UserFileError::tooLarge, "big"},
        {"a link that leads nowhere and a link loop",
         [](const fs::path& root) {
             fs::create_directories(root);
             fs::create_symlink(root / "gone", root / "dangling");
             fs::create_symlink(root / "loop", root / "loop");
             fs::create_directory_symlink(root, root / "self");
         },
         bounds(8), UserFileError::none},
        {"more entries than the bound",
         [](const fs::path& root) {
             fs::create_directories(root);
             for (int i = 0; i < 5; ++i)
                 writeFile(root / std::to_string(i), "x");
         },
         bounds(1, 4), UserFileError::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedTemporaryDirectory folder;
        const fs::path root = folder.path() / "root";
        c.plant(root);
        const UserFolderLook look = lookOverUserFilesWithin(root, c.bounds);
        EXPECT_EQ(look.error, c.error) << look.problem();
        if (*c.where) EXPECT_EQ(look.where, root / c.where);
        EXPECT_EQ(look.harmless(), c.error == UserFileError::none || c.error == UserFileError::missing);
    }
}

TEST(UserFileThreadedTest, ALookOverAFolderThatStallsHoldsTheCallerOnlyForItsWait) {
    test::ScopedTemporaryDirectory root;
    const fs::path fonts = root.path() / "fonts";
    fs::create_directories(fonts / "truetype");
    test::StalledFolder stalled(fonts);
    if (!stalled.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    stalled.stall();
    UserFolderBounds bounds;
    bounds.depth = 4;
    const UserFolderLook look = lookOverUserFilesWithin(fonts, bounds, std::chrono::milliseconds(100));
    EXPECT_EQ(look.error, UserFileError::stalled);
    EXPECT_FALSE(look.harmless());
    EXPECT_EQ(look.where, fonts);
    EXPECT_EQ(look.problem(), "did not answer in time");
    stalled.release();
}

// A look that keeps its reader running past the caller's wait, as one on a busy machine keeps it waiting for
// a CPU, is no folder that stalls: the caller is answered once it ends.
TEST(UserFileThreadedTest, ALookThatRunsPastItsCallersWaitIsAnsweredNotTakenForAStall) {
    test::ScopedTemporaryDirectory root;
    const fs::path many = root.path() / "many";
    fs::create_directory(many);
    constexpr int kEntries = 10000;
    for (int i = 0; i < kEntries; ++i)
        ::close(::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UserFolderBounds bounds;
    bounds.mostEntries = 2 * kEntries;
    const UserFolderLook look = lookOverUserFilesWithin(many, bounds, std::chrono::milliseconds(5));
    EXPECT_EQ(look.error, UserFileError::none) << look.where << " " << look.problem();
}

// Reads asked for from several threads at once while one of them is stuck: each caller gets its own file's
// bytes, and the stuck one holds up only its own caller, and those queued behind it for no longer than its
// wait.
TEST(UserFileThreadedTest, ReadsFromManyThreadsEachGetTheirOwnAnswerPastAStuckOne) {
    test::ScopedTemporaryDirectory root;
    const fs::path share = root.path() / "share";
    fs::create_directory(share);
    writeFile(share / "stuck", "never read");
    test::StalledFolder stalled(share);
    if (!stalled.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    for (int i = 0; i < 6; ++i)
        writeFile(root.path() / std::to_string(i), std::string(i + 1, 'x'));
    stalled.stall();

    std::thread stuck([&] {
        EXPECT_EQ(readUserFileWithin(share / "stuck", 64, std::chrono::milliseconds(200)).error,
                  UserFileError::stalled);
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                EXPECT_EQ(
                    readUserFileWithin(root.path() / std::to_string(i), 64, std::chrono::seconds(10)).bytes,
                    std::string(i + 1, 'x'));
        });
    for (auto& caller : callers)
        caller.join();
    stuck.join();
    EXPECT_EQ(stalled.waiting(), 1u);
    stalled.release();
}

} // namespace
} // namespace velto
