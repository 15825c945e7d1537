#include "VeltoCore/base/PrivateFile.h"

#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& folder) {
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(PrivateFileTest, ReplacesTheFileWholeAsOwnerOnlyWhateverTheUmask) {
    test::ScopedTemporaryDirectory folder;
    const fs::path file = folder.path() / "key";
    ASSERT_EQ(writePrivateFile(file, "a first, longer text\n"), 0);

    // A umask that takes the owner's write bit would otherwise leave a file its owner cannot replace.
    const mode_t previous = ::umask(0277);
    const int written = writePrivateFile(file, "second\n", FolderSync::no);
    ::umask(previous);
    ASSERT_EQ(written, 0);
    EXPECT_EQ(test::readWholeFile(file), "second\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(folder.path()), 1u) << "no temporary file is left behind";

    // A link planted at the name is replaced, not written through.
    const fs::path elsewhere = folder.path() / "elsewhere";
    ASSERT_EQ(writePrivateFile(elsewhere, "keep\n"), 0);
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    ASSERT_EQ(writePrivateFile(file, "third\n"), 0);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(test::readWholeFile(elsewhere), "keep\n");
}

TEST(PrivateFileTest, AFailureIsItsErrnoAndLeavesNoTemporaryFile) {
    test::ScopedTemporaryDirectory folder;
    // A folder with something in it stands where the file should go: the rename fails.
    const fs::path occupied = folder.path() / "occupied";
    fs::create_directories(occupied / "inside");

    struct Case {
        fs::path path;
        int error;
    };
    const Case cases[] = {
        {folder.path() / "missing" / "key", ENOENT},
        {occupied, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(writePrivateFile(c.path, "text"), c.error);
    }
    EXPECT_EQ(entries(folder.path()), 1u);
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
}

unsigned mode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder is used only as this user's own, narrowed through its own descriptor, never through a link.
TEST(PrivateFileTest, AFolderIsUsedOnlyAsThisUsersOwn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> plant;
        const char* problem; // empty: opened
        unsigned modeAfter;  // 0: not looked at
        bool needsRoot = false;
    };
    const auto made = [](const fs::path& f, unsigned mode) {
        fs::create_directories(f);
        ::chmod(f.c_str(), mode);
    };
    const Case cases[] = {
        {"missing, with its parents", [](const fs::path&) {}, "", 0700},
        {"left open to all", [&](const fs::path& f) { made(f, 0777); }, "", 0700},
        {"shared with others, as a temporary folder is", [&](const fs::path& f) { made(f, 01777); },
         "is shared with others (mode 1777)", 01777},
        {"another user's",
         [&](const fs::path& f) {
             made(f, 0777);
             ::lchown(f.c_str(), 65534, 65534);
         },
         "belongs to another user (uid 65534)", 0777, true},
        {"a link to a folder of this user's",
         [&](const fs::path& f) {
             made(f.parent_path() / "elsewhere", 0755);
             fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
         },
         "is a symbolic link", 0},
        {"a file",
         [](const fs::path& f) {
             fs::create_directories(f.parent_path());
             std::ofstream(f) << "x";
         },
         "is not a folder", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        test::ScopedTemporaryDirectory temp;
        const fs::path folder = temp.path() / "state" / "velto";
        c.plant(folder);
        const bool parentMissing = !fs::exists(folder.parent_path());
        const PrivateFolder opened = openPrivateFolder(folder);
        EXPECT_EQ(opened.problem, c.problem);
        EXPECT_EQ(bool(opened), std::string(c.problem).empty());
        if (c.modeAfter) EXPECT_EQ(mode(folder), c.modeAfter);
        if (parentMissing) EXPECT_EQ(mode(folder.parent_path()), 0700u) << "a parent it made";
        if (fs::exists(temp.path() / "state" / "elsewhere"))
            EXPECT_EQ(mode(temp.path() / "state" / "elsewhere"), 0755u) << "narrowed through the link";
    }
}

// A file in such a folder is opened only as a regular file of this user's own, narrowed to 0600 through its
// descriptor; never through a link, and never waiting on a pipe put in its place.
TEST(PrivateFileTest, AFileIsOpenedOnlyAsThisUsersOwn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> plant;
        int flags;
        int error;
        bool needsRoot = false;
    };
    const auto write = [](const fs::path& file, unsigned mode) {
        std::ofstream(file) << "text";
        ::chmod(file.c_str(), mode);
    };
    const Case cases[] = {
        {"none, made", [](const fs::path&) {}, O_WRONLY | O_CREAT | O_APPEND, 0},
        {"none", [](const fs::path&) {}, O_RDONLY, ENOENT},
        {"left open to others", [&](const fs::path& f) { write(f, 0644); }, O_RDONLY, 0},
        {"a link to a file of this user's",
         [&](const fs::path& f) {
             write(f.parent_path() / "profile", 0644);
             fs::create_symlink(f.parent_path() / "profile", f);
         },
         O_WRONLY | O_CREAT | O_APPEND, ELOOP},
        {"another user's",
         [&](const fs::path& f) {
             write(f, 0666);
             ::lchown(f.c_str(), 65534, 65534);
         },
         O_WRONLY | O_APPEND, EPERM, true},
        // Planted while the folder was open to a group: writing to it, or narrowing it, would reach the
        // other file.
        {"a second name of another file of this user's",
         [&](const fs::path& f) {
             write(f.parent_path() / "profile", 0644);
             fs::create_hard_link(f.parent_path() / "profile", f);
         },
         O_WRONLY | O_APPEND, EMLINK},
        // Not emptied on the way to being refused.
        {"a second name of another file, opened to be emptied",
         [&](const fs::path& f) {
             write(f.parent_path() / "profile", 0644);
             fs::create_hard_link(f.parent_path() / "profile", f);
         },
         O_WRONLY | O_TRUNC, EMLINK},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, O_RDONLY, EISDIR},
        {"a pipe nobody reads", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, O_WRONLY | O_APPEND,
         ENXIO},
        {"a pipe", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, O_RDONLY, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        test::ScopedTemporaryDirectory temp;
        const fs::path file = temp.path() / "file";
        c.plant(file);
        const OwnFile opened = openOwnFile(file, c.flags);
        EXPECT_EQ(opened.error, c.error) << errnoText(opened.error);
        EXPECT_EQ(bool(opened), c.error == 0);
        if (opened) {
            EXPECT_EQ(mode(file), 0600u);
            EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);
        }
        if (fs::exists(temp.path() / "profile")) {
            EXPECT_EQ(mode(temp.path() / "profile"), 0644u) << "narrowed through the link";
            EXPECT_EQ(test::readWholeFile(temp.path() / "profile"), "text");
        }
    }
}

// On a disk mounted read-only nothing can be narrowed or made: a file left open to others is not taken as if
// it had been narrowed, and a folder that cannot be made says why in the system's words.
TEST(PrivateFileTest, WhatCannotBeNarrowedOrMadeSaysWhy) {
    test::ScopedTemporaryDirectory temp;
    const test::ReadOnlyFolder disk(temp.path() / "disk", [](const fs::path& at) {
        std::ofstream(at / "keys") << "text";
        ::chmod((at / "keys").c_str(), 0644);
    });
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    const OwnFile opened = openOwnFile(temp.path() / "disk/keys", O_RDONLY);
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.error, EROFS) << errnoText(opened.error);
    const PrivateFolder folder = openPrivateFolder(temp.path() / "disk/velto/keychain");
    EXPECT_FALSE(folder);
    EXPECT_EQ(folder.error, EROFS) << folder.problem;
    EXPECT_NE(folder.problem.find(errnoText(EROFS)), std::string::npos) << folder.problem;
}

// The folders above one of Velto's that someone else could change are found, and left as they are: one its
// group or others may write to (unless the sticky bit keeps them off this user's entries, as in a temporary
// folder) and one of another user's; a link on the way is followed to the folders that really hold it.
TEST(PrivateFileTest, FoldersAboveThatOthersControlAreFoundAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& above)> plant;
        unsigned mode;
        std::string problem; // empty: none
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"owner-only", [](const fs::path&) {}, 0700, ""},
        {"writable by its group", [](const fs::path&) {}, 0775, "is writable by others (mode 0775)"},
        {"open to all, but sticky", [](const fs::path&) {}, 01777, ""},
        {"another user's", [](const fs::path& a) { ::lchown(a.c_str(), 65534, 65534); }, 0755,
         "belongs to another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        test::ScopedTemporaryDirectory temp;
        const fs::path above = temp.path() / "above";
        fs::create_directories(above / "state" / "velto");
        c.plant(above);
        ::chmod(above.c_str(), c.mode);
        // The same folder reached through a link.
        fs::create_directory_symlink(above, temp.path() / "link");
        for (const auto& folder : {above / "state" / "velto", temp.path() / "link" / "state" / "velto"}) {
            const auto found = foldersAboveOthersControl(folder);
            if (c.problem.empty()) {
                EXPECT_TRUE(found.empty()) << found.front().path << " " << found.front().problem;
            } else {
                ASSERT_EQ(found.size(), 1u) << folder;
                EXPECT_EQ(found[0].path, above);
                EXPECT_EQ(found[0].problem, c.problem);
            }
        }
        EXPECT_EQ(mode(above), c.mode);
    }
}

// Velto's folders and files are made only beneath a folder held open, following no link on the way: not at
// any part of the path, not when a part is swapped for a link while the rest is made, whether the kernel has
// openat2 or not. Nothing of Velto's then appears in the folder a link leads to.
TEST(PrivateFileTest, MadeOnlyBeneathAHeldFolderFollowingNoLink) {
    struct Case {
        const char* name;
        // Given the held folder's path and the other folder a link leads to.
        std::function<void(const fs::path& held, const fs::path& other)> plant;
        // Run after each part made: the part's path, the held folder's and the other's.
        std::function<void(const fs::path& part, const fs::path& held, const fs::path& other)> meanwhile;
        std::string problem; // of making held/a/b/c; empty: made
        int writeError;      // of writing held/a/b/file after that
    };
    const auto linkAt = [](const fs::path& place, const fs::path& other) {
        fs::create_directory_symlink(other, place);
    };
    const auto swap = [](const fs::path& place, const fs::path& other) {
        fs::rename(place, place.string() + ".moved");
        fs::create_directory_symlink(other, place);
    };
    const Case cases[] = {
        {"nothing on the way", {}, {}, "", 0},
        {"a link as the first part",
         [&](const fs::path& h, const fs::path& o) { linkAt(h / "a", o); },
         {},
         "cannot be made: HELD/a is a symbolic link",
         ELOOP},
        {"a link as a middle part",
         [&](const fs::path& h, const fs::path& o) {
             fs::create_directory(h / "a");
             linkAt(h / "a" / "b", o);
         },
         {},
         "cannot be made: HELD/a/b is a symbolic link",
         ELOOP},
        {"a link as the folder itself",
         [&](const fs::path& h, const fs::path& o) {
             fs::create_directories(h / "a" / "b");
             linkAt(h / "a" / "b" / "c", o);
         },
         {},
         "is a symbolic link",
         0},
        {"a pipe on the way",
         [](const fs::path& h, const fs::path&) {
             fs::create_directory(h / "a");
             ::mkfifo((h / "a" / "b").c_str(), 0600);
         },
         {},
         "cannot be made: HELD/a/b is not a folder",
         ENOTDIR},
        // The part just opened is held: the rest is made in it, wherever its name leads by now.
        {"the first part swapped for a link once opened",
         {},
         [&](const fs::path& part, const fs::path& h, const fs::path& o) {
             if (part == h / "a") swap(part, o);
         },
         "",
         ELOOP},
        {"a middle part swapped for a link once opened",
         {},
         [&](const fs::path& part, const fs::path& h, const fs::path& o) {
             if (part == h / "a" / "b") swap(part, o);
         },
         "",
         ELOOP},
    };
    for (const bool openat2 : {true, false}) {
        privatefileseams::pretendOpenat2Missing(!openat2);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (openat2 ? "" : ", without openat2"));
            test::ScopedTemporaryDirectory temp;
            const fs::path held = temp.path() / "held";
            const fs::path other = temp.path() / "other";
            fs::create_directory(held);
            fs::create_directory(other);
            if (c.plant) c.plant(held, other);
            if (c.meanwhile)
                privatefileseams::afterEachPart(
                    [&](const fs::path& part) { c.meanwhile(part, held, other); });
            auto fd = std::make_shared<const FileDescriptor>(
                ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const HeldPath place(fd, held);
            const PrivateFolder made = (place / "a" / "b" / "c").makeFolder();
            privatefileseams::afterEachPart({});
            std::string problem = made.problem;
            if (const auto at = problem.find(held.string()); at != std::string::npos)
                problem.replace(at, held.string().size(), "HELD");
            EXPECT_EQ(problem, c.problem);
            EXPECT_EQ(bool(made), c.problem.empty());
            EXPECT_EQ((place / "a" / "b" / "file").writeFile("text"), c.writeError)
                << errnoText(c.writeError);
            EXPECT_EQ((place / "a" / "b" / "file").openFile(O_RDONLY).error, c.writeError);
            EXPECT_EQ(entries(other), 0u) << "something was made through the link";
        }
    }
    privatefileseams::pretendOpenat2Missing(false);
}

// A plain path is made from the nearest folder on it that exists, which must be this user's own or root's
// (a link there is followed and what it leads to is checked); a pipe at a file's name is never waited on.
TEST(PrivateFileTest, APlainPathIsMadeFromTheNearestFolderThatExists) {
    test::ScopedTemporaryDirectory temp;
    const fs::path other = temp.path() / "other";
    fs::create_directory(other);
    const fs::path mine = temp.path() / "mine";
    fs::create_directory(mine);
    fs::create_directory_symlink(mine, temp.path() / "to-mine");
    // The user's own link on the way, set up by them, is followed.
    EXPECT_TRUE(openPrivateFolder(temp.path() / "to-mine" / "st" / "defaults"));
    EXPECT_TRUE(fs::is_directory(mine / "st" / "defaults"));
    EXPECT_EQ(mode(mine / "st"), 0700u);

    // A pipe where a file goes: replaced, never waited on; read only as a regular file.
    ::mkfifo((mine / "pipe").c_str(), 0600);
    EXPECT_EQ(openOwnFile(mine / "pipe", O_RDONLY).error, EPERM);
    EXPECT_EQ(writePrivateFile(mine / "pipe", "text"), 0);
    EXPECT_EQ(test::readWholeFile(mine / "pipe"), "text");

    if (::geteuid() != 0) return;
    // Another user's folder, reached through a link: nothing is made or written there.
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(other, temp.path() / "P");
    const PrivateFolder refused = openPrivateFolder(temp.path() / "P" / "st");
    EXPECT_EQ(refused.problem,
              "cannot be made: " + (temp.path() / "P").string() + " belongs to another user (uid 65534)");
    EXPECT_EQ(writePrivateFile(temp.path() / "P" / "file", "text"), EPERM);
    EXPECT_EQ(HeldPath(temp.path() / "P" / "apps").makeFolder(Narrow::no).problem,
              "cannot be made: " + (temp.path() / "P").string() + " belongs to another user (uid 65534)");
    EXPECT_EQ(entries(other), 0u);
}

// The parent of a state folder not made yet swapped for a link to another user's folder while the folder
// is made, as a start with --state-dir P/st may meet it: nothing is made in the other user's folder.
TEST(PrivateFileTest, AParentSwappedForALinkWhileTheFolderIsMadeGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs another user's folder";
    test::ScopedTemporaryDirectory temp;
    const fs::path other = temp.path() / "other";
    fs::create_directory(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    const fs::path parent = temp.path() / "P";
    const fs::path real = temp.path() / "P.real";
    fs::create_directory(real);
    fs::create_directory_symlink(other, temp.path() / "P.link");
    fs::copy_symlink(temp.path() / "P.link", parent);
    // Owner: this test; it stops the swapping and joins it before the folders go.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop; ++i) {
            // Renamed over in one step: P is a link or the real folder at every moment.
            const fs::path next = temp.path() / (i % 2 ? "P.next" : "P.next2");
            std::error_code ignored;
            fs::remove(next, ignored);
            if (i % 2)
                fs::create_directory_symlink(other, next, ignored);
            else
                fs::create_directory_symlink("P.real", next, ignored);
            ::rename(next.c_str(), parent.c_str());
        }
    });
    for (int start = 0; start < 300; ++start) {
        std::error_code ignored;
        fs::remove_all(real / "st", ignored);
        openPrivateFolder(parent / "st" / "keychain");
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(entries(other), 0u) << "a folder was made in the other user's folder";
}

} // namespace
} // namespace velto
