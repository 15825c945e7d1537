#include "VeltoCore/base/PrivateFile.h"

#include "tests/support/ScopedTemporaryDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

} // namespace
} // namespace velto
