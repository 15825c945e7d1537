#include "VeltoCore/base/PrivateFile.h"

#include "tests/support/ScopedTemporaryDirectory.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace
} // namespace velto
