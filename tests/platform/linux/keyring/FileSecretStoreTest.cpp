/*
 * Exercises the file-backed secret store on a real file system, from the permissions it leaves
 * behind to the words it uses for a failure. The fixture gives each test its own temporary root; a
 * test plants files, links or folders below it, calls the store, then looks at both the returned
 * status and what is on disk. Reads are expected to tell "cannot tell" apart from "no such item",
 * so a damaged or foreign file never passes for an empty one. The last test stands apart from the
 * fixture and works on the process environment instead.
 */
#include "platform/linux/keyring/FileSecretStore.h"

#include "tests/support/ReadOnlyFolder.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

class FileSecretStoreTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it made.
        char pattern[] = "/tmp/velto-files-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root = pattern;
    }
    // remove_all deletes symbolic links themselves, not what they point to, so the tests may leave
    // links behind.
    void TearDown() override { fs::remove_all(root); }

    // Uses lstat, so a link would report its own mode, not its target's. The mask drops the file
    // type: 0100600 for a regular file becomes 0600.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root;
    // Only composes the path. A test that plants something here must create the directories first;
    // otherwise the store has to make them.
    fs::path folder() const { return root / "velto" / "keychain"; }
    FileSecretStore store{""};
    FileSecretStore make() const { return FileSecretStore(folder()); }
};

TEST_F(FileSecretStoreTest, PrivateFolderAndFileReplacedAtomically) {
    auto files = make();
    const std::vector<uint8_t> secret{0, 1, 2, 255};
    ASSERT_EQ(files.store("com.velto.pairedPeers", "acct", "Label", secret), 0);
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(folder() / "com.velto.pairedPeers.json"), 0600u);
    // Exactly one entry, the service's JSON file; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1)
        << "no temporary file is left behind";

    const auto item = files.find("com.velto.pairedPeers", "acct");
    ASSERT_TRUE(item.isFound());
    EXPECT_EQ(item->label, "Label");
    EXPECT_EQ(item->secret, SecretBytes(secret));
    // Another instance (a later launch) reads the same file.
    EXPECT_EQ(FileSecretStore(folder()).find("com.velto.pairedPeers", "acct")->secret, SecretBytes(secret));
}

TEST_F(FileSecretStoreTest, LoosePermissionsAreTightened) {
    fs::create_directories(folder());
    // Set explicitly, since the umask would narrow the mode that create_directories gives but does
    // not affect this call.
    fs::permissions(folder(), fs::perms::all);
    auto files = make();
    ASSERT_EQ(files.store("svc", "a", "", std::vector<uint8_t>{1}), 0);
    EXPECT_EQ(mode(folder()), 0700u);
}

TEST_F(FileSecretStoreTest, SymbolicLinksAreNotFollowed) {
    fs::create_directories(folder());
    const fs::path elsewhere = root / "elsewhere.json";
    { std::ofstream(elsewhere) << R"({"items": []})"; }
    // The target holds valid JSON, so a refusal comes from the link and not from a failure to
    // parse.
    fs::create_symlink(elsewhere, folder() / "svc.json");
    auto files = make();
    EXPECT_NE(files.store("svc", "a", "x", std::vector<uint8_t>{1}), 0);
    EXPECT_EQ(read(elsewhere), R"({"items": []})");
    EXPECT_TRUE(files.find("svc", "a").isUnknown()) << "a linked file is not read, nor taken for none";

    // A linked folder is refused as well.
    const fs::path linkedRoot = root / "linked";
    fs::create_directories(linkedRoot / "velto");
    // The link may be made before its target exists. The target is created next, so that a store
    // following the link would have somewhere to write.
    fs::create_directory_symlink(root / "elsewhere-folder", linkedRoot / "velto" / "keychain");
    fs::create_directories(root / "elsewhere-folder");
    FileSecretStore linked(linkedRoot / "velto" / "keychain");
    EXPECT_NE(linked.store("svc", "a", "x", std::vector<uint8_t>{1}), 0);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere-folder"));
}

// A folder that cannot be made or used is said in the system's words: a read-only disk is not "Operation not
// permitted", and something else in the folder's place is "not a folder".
TEST_F(FileSecretStoreTest, AFolderFailureIsSaidAsItIs) {
    struct Case {
        const char* name;
        fs::path data;
        // The errno value expected back as the status of both store and remove.
        int error;
    };
    const test::ReadOnlyFolder disk(root / "disk", {});
    // A regular file used as a parent directory: resolving file/velto/keychain fails with ENOTDIR.
    std::ofstream(root / "file") << "text";
    const Case cases[] = {
        {"on a read-only disk", root / "disk", EROFS},
        {"a file where a folder goes", root / "file", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the read-only case needs the mount; the other one still runs where mounting was not
        // possible.
        if (c.error == EROFS && !disk.mounted()) continue;
        FileSecretStore files(c.data / "velto" / "keychain");
        const int32_t status = files.store("svc", "a", "x", std::vector<uint8_t>{1});
        EXPECT_EQ(status, c.error) << files.failureReason(status);
        // Nothing was ever stored, yet remove must report the folder's error rather than succeed
        // as if there were nothing to delete.
        EXPECT_EQ(files.remove("svc", "a"), c.error);
    }
}

TEST_F(FileSecretStoreTest, ServiceNamesCannotLeaveTheFolder) {
    auto files = make();
    for (const char* service : {"../escape", "a/b", "", ".hidden"}) {
        EXPECT_NE(files.store(service, "a", "x", std::vector<uint8_t>{1}), 0) << service;
        EXPECT_TRUE(files.find(service, "a").isUnknown()) << service;
    }
    // Where "../escape" would land: one level above the keychain folder, with the .json suffix
    // added.
    EXPECT_FALSE(fs::exists(root / "velto" / "escape.json"));
}

TEST_F(FileSecretStoreTest, UnreadableFileIsNeverOverwritten) {
    fs::create_directories(folder());
    { std::ofstream(folder() / "svc.json") << "{ not json"; }
    auto files = make();
    // Reads cannot tell: the file may hold phones that are only out of reach.
    EXPECT_TRUE(files.list("svc").isUnknown());
    EXPECT_TRUE(files.find("svc", "a").isUnknown());
    EXPECT_NE(files.store("svc", "a", "x", std::vector<uint8_t>{1}), 0);
    // The status is left unchecked; what counts is that the bytes on disk are the same afterwards.
    files.remove("svc", "a");
    EXPECT_EQ(read(folder() / "svc.json"), "{ not json");
}

// Asked before reading, the store says what is wrong and where.
TEST_F(FileSecretStoreTest, AReadProblemNamesTheFile) {
    auto files = make();
    const auto file = (folder() / "svc.json").string();
    EXPECT_EQ(files.readProblem("svc"), std::nullopt) << "no file: no items, no problem";
    // Also creates the folder, which the damage steps below need, as an ofstream makes no
    // directories.
    ASSERT_EQ(files.store("svc", "a", "x", std::vector<uint8_t>{1}), 0);
    EXPECT_EQ(files.readProblem("svc"), std::nullopt);

    const std::string consequence = " - paired phones are refused and new pairings cannot be saved until it "
                                    "is repaired or moved away";
    struct Case {
        const char* name;
        // Run in order on the same path, so each step must first clear what the one before it
        // left.
        std::function<void()> damage;
        std::string problem;
    };
    const Case cases[] = {
        {"does not parse", [&] { std::ofstream(file) << "{ not json"; },
         file + ": not a keys file (it does not parse)" + consequence},
        {"a folder in its place",
         [&] {
             // Takes away the file, since create_directory cannot replace it.
             fs::remove(file);
             fs::create_directory(file);
         },
         file + ": Is a directory" + consequence},
        {"a link in its place",
         [&] {
             // Removes the empty directory left by the previous case.
             fs::remove(file);
             std::ofstream(root / "elsewhere.json") << R"({"items": []})";
             fs::create_symlink(root / "elsewhere.json", file);
         },
         file + ": it is a symbolic link" + consequence},
        // Linked in while the folder was open to a group: what it holds is that file's, not the keys.
        {"a second name of another file",
         [&] {
             // Removes only the link; elsewhere.json stays.
             fs::remove(file);
             // Well-formed, with an account "a" that a store accepting the file would find.
             std::ofstream(root / "notes.json") << R"({"items": [{"account": "a", "secret": "AAE="}]})";
             fs::create_hard_link(root / "notes.json", file);
         },
         file +
             ": it has a second name (a hard link), so it may be another file linked there - it is not "
             "taken for the keys" +
             consequence},
        // Sparse, so it costs no disk: not read into memory, nor taken for a file without keys.
        {"a file of 2 GB",
         [&] {
             // Drops one of the two names; notes.json keeps its content for the check after the
             // loop.
             fs::remove(file);
             const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             // off_t is widened before the shift: 2 << 30 is 2147483648, one more than a 32-bit
             // int holds.
             ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
             ::close(fd);
         },
         file + ": File too large" + consequence},
    };
    for (const auto& c : cases) {
        // The same store object is asked after each change, so an answer remembered from an
        // earlier case would fail here.
        c.damage();
        EXPECT_EQ(files.readProblem("svc"), c.problem) << c.name;
    }
    EXPECT_TRUE(files.find("svc", "a").isUnknown()) << "a phone written into a linked file is trusted";
    EXPECT_NE(files.store("svc", "b", "x", std::vector<uint8_t>{2}), 0);
    EXPECT_EQ(read(root / "notes.json"), R"({"items": [{"account": "a", "secret": "AAE="}]})");
    // Giving a file to another user takes root's rights, so this part is left out for ordinary
    // users.
    if (::geteuid() == 0) {
        // Another user's file in this user's folder is not read as the keys, nor taken for none.
        fs::remove(file);
        std::ofstream(file) << R"({"items": []})";
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(files.readProblem("svc"), file + ": it is not a file of this user's own" + consequence);
        EXPECT_TRUE(files.list("svc").isUnknown());
        // The file still belongs to the other user too, but the problem named is now the folder:
        // its ownership takes precedence.
        ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
        EXPECT_EQ(files.readProblem("svc"),
                  folder().string() + ": belongs to another user (uid 65534)" + consequence);
    }
}

TEST_F(FileSecretStoreTest, ItemsWrittenByOthersReadAsFarAsTheyGo) {
    fs::create_directories(folder());
    {
        std::ofstream(folder() / "svc.json") << R"({"items": [
            {"account": "a", "secret": "AAE="},
            {"label": "no account", "secret": "AA=="},
            {"account": "b", "label": "bad secret", "secret": "%%%"},
            7
        ]})";
    }
    auto files = make();
    const auto a = files.find("svc", "a");
    ASSERT_TRUE(a.isFound());
    EXPECT_FALSE(a->label);
    // "AAE=" is base64 for the two bytes 0 and 1.
    EXPECT_EQ(a->secret, (SecretBytes{0, 1}));
    // The item is still found by its account; only its undecodable secret is absent.
    EXPECT_FALSE(files.find("svc", "b")->secret);
    // Counts the entry without an account and the bare number 7 as well.
    EXPECT_EQ(files.list("svc")->size(), 4u);
    files.remove("svc", "a");
    // Removing "a" rewrites the file but keeps the three entries the store could not fully read: 4
    // - 1 = 3.
    EXPECT_EQ(files.list("svc")->size(), 3u);
}

TEST(FileSecretStoreFolderTest, FollowsXdgDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied before the first setenv, which may invalidate the pointer from getenv. Afterwards the
    // pointer serves only to tell unset from set.
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(FileSecretStore::defaultFolder(), fs::path("/data/home/velto/keychain"));
    ::setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
    EXPECT_EQ(FileSecretStore::defaultFolder().filename(), "keychain");
    // rfind with position 0 matches only at the start, so a nonzero result means the relative
    // value was not used as the base.
    EXPECT_NE(FileSecretStore::defaultFolder().string().rfind("relative", 0), 0u);
    if (saved)
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace velto
