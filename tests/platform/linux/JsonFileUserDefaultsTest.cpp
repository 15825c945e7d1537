/*
 * Runs JsonFileUserDefaults against a real folder: SetUp makes a fresh temporary root, and the
 * settings live two levels below it in a folder that does not exist at first. Tests store values
 * through flush(), the background writer or the destructor, then open another object on the same
 * domain to see what reached the disk. Others plant a damaged, huge, foreign or blocked file
 * beforehand and check what setAside(), isPersistent() and the captured log report. The pacing
 * passed to the constructor decides whether the background writer takes part or leaves storing to
 * flush() and the close.
 */
#include "platform/linux/JsonFileUserDefaults.h"

#include "tests/support/CapturingLogSink.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Only root exists when a test body starts. dir is just a path until the settings object or
// write() creates it, which lets the first test check the mode the folder is created with.
class JsonFileUserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velto-defaults-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and is
        // copied into root only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        dir = root / "config" / "velto";
    }
    void TearDown() override { fs::remove_all(root); }

    // A file that is absent gives an empty string rather than an error, so the polling waits can
    // call this before the writer has created anything.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next line opens it.
        std::ofstream(p) << text;
    }
    // Directory order is unspecified, hence the sort. It also puts "com.velto.mac.json" before its
    // own name with ".corrupt-" appended, which lets a test rely on names[0] and names[1]. The
    // folder must exist, or the iterator throws.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    fs::path dir;
};

// Changes that never pause long enough to be written by the domain's own writer.
constexpr JsonFileUserDefaults::Pacing kNeverQuiet{std::chrono::hours(1), std::chrono::hours(1)};

TEST_F(JsonFileUserDefaultsTest, ValuesSurviveReopeningAndTheFolderAndFileArePrivate) {
    {
        // No flush here: leaving the scope destroys the object, and that alone has to bring the
        // values to disk before the file is reopened.
        JsonFileUserDefaults defaults("com.velto.mac", dir);
        defaults.set("com.velto.macDeviceID", "00112233445566778899aabbccddeeff");
        defaults.set("com.velto.mac.displayPace.halved", true);
        // A nested object with an integer beside a fraction, so that both structure and number
        // values have to survive the trip through JSON text.
        defaults.set("com.velto.mac.gestureTuning", UserDefaults::Value{{"b", 2}, {"a", 1.5}});
        defaults.set("gone", 1);
        defaults.remove("gone");
        EXPECT_TRUE(defaults.isPersistent());
    }
    JsonFileUserDefaults reopened("com.velto.mac", dir);
    EXPECT_EQ(reopened.path(), dir / "com.velto.mac.json");
    EXPECT_EQ(reopened.string("com.velto.macDeviceID"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(reopened.boolean("com.velto.mac.displayPace.halved"), true);
    EXPECT_EQ(reopened.value("com.velto.mac.gestureTuning"), (UserDefaults::Value{{"b", 2}, {"a", 1.5}}));
    EXPECT_FALSE(reopened.value("gone"));

    // Only the file itself: no temporary file is left behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"com.velto.mac.json"});
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Exact modes, not just "no access for others": the folder needs its execute bit for the owner
    // to enter it, and the file needs none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(reopened.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JsonFileUserDefaultsTest, ChangesAreReadAtOnceAndStoredTogetherOnceTheyPause) {
    {
        JsonFileUserDefaults defaults("com.velto.mac", dir, kNeverQuiet);
        defaults.set("a", 1);
        // A dragged slider: every step is read back at once, none of them is written yet.
        for (int step = 0; step < 50; ++step) {
            defaults.set("tuning", step);
            ASSERT_EQ(defaults.integer("tuning"), step);
        }
        defaults.remove("a");
        EXPECT_FALSE(defaults.value("a"));
        // With an hour's pacing only flush() or the close can write, so after more than fifty
        // changes there is still no file at all.
        EXPECT_FALSE(fs::exists(defaults.path()));
        defaults.flush();
        // A second object knows only what is on disk. It finds 49, the last of the steps 0 to 49,
        // which shows that the flush stored the newest value and not an earlier one.
        EXPECT_EQ(JsonFileUserDefaults("com.velto.mac", dir).integer("tuning"), 49);
        // Quitting stores what came after the last write.
        defaults.set("tuning", 50);
    }
    EXPECT_EQ(JsonFileUserDefaults("com.velto.mac", dir).integer("tuning"), 50);

    // The writer stores a change once changes pause, without a flush.
    JsonFileUserDefaults paced("com.velto.mac", dir,
                               {std::chrono::milliseconds(20), std::chrono::seconds(1)});
    paced.set("tuning", 51);
    // The wait polls the file, since paced itself would answer 51 at once whether or not anything
    // was stored. The file holds 50 from the step before, so "51" can only come from the new
    // write.
    EXPECT_TRUE(test::waitUntil([&] { return read(paced.path()).find("51") != std::string::npos; }));
}

// A settings file of 2 GB (sparse: it costs no disk) is not read into memory at the start: it is set aside
// whole, unread, and the settings start empty.
TEST_F(JsonFileUserDefaultsTest, ASettingsFileLargerThanAnySettingsIsSetAsideUnread) {
    fs::create_directories(dir);
    const fs::path file = dir / "com.velto.mac.json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing the empty file gives 2 * 2^30 = 2147483648 bytes, well over the limit of 16777216
    // named in the reason below. The cast comes before the shift because the result does not fit
    // in an int.
    ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
    ::close(fd);
    JsonFileUserDefaults defaults("com.velto.mac", dir);
    EXPECT_FALSE(defaults.value("k"));
    ASSERT_TRUE(defaults.setAside());
    EXPECT_EQ(defaults.setAside()->why, "larger than 16777216 bytes");
    ASSERT_TRUE(defaults.setAside()->keptAs);
    // The full size under the new name shows that the file was kept whole, not cut down to the
    // limit.
    EXPECT_EQ(fs::file_size(*defaults.setAside()->keptAs), std::uintmax_t(2) << 30);
    EXPECT_TRUE(defaults.isPersistent());
}

TEST_F(JsonFileUserDefaultsTest, AStalledFolderHoldsUpOnlyTheWriter) {
    fs::create_directories(dir);
    test::StalledFolder folder(dir);
    if (!folder.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    // Held by pointer so that the close can be run on another thread further down. The 1 ms pacing
    // sends the writer to the folder almost as soon as a value changes.
    auto defaults = std::make_unique<JsonFileUserDefaults>(
        "com.velto.mac", dir,
        JsonFileUserDefaults::Pacing{std::chrono::milliseconds(1), std::chrono::seconds(1)});
    // Stalled only once the constructor is done, because it looks for the settings file in this
    // folder on the test's own thread.
    folder.stall();
    defaults->set("k", 1);
    ASSERT_TRUE(test::waitUntil([&] { return folder.waiting() > 0; }))
        << "the writer never reached the folder";
    // The writer waits on the folder; changes and reads go on meanwhile.
    for (int i = 2; i <= 20; ++i)
        defaults->set("k", i);
    EXPECT_EQ(defaults->integer("k"), 20);
    // Still waiting after the read above: the value came back while the writer was blocked, not
    // because it had already got through.
    EXPECT_GT(folder.waiting(), 0u);
    // Closing the domain waits for the folder, and the last value is what stays.
    auto closed = std::async(std::launch::async, [&] { defaults.reset(); });
    // The close runs on another thread because it waits for the folder. Run on this one, it would
    // wait for a release that could never come.
    folder.release();
    closed.get();
    // Read only after get() has returned, when the close has finished and no write is still under
    // way.
    EXPECT_EQ(JsonFileUserDefaults("com.velto.mac", dir).integer("k"), 20);
}

TEST_F(JsonFileUserDefaultsTest, DomainsAreSeparateFiles) {
    // Both objects are open at once with the same folder and the same key, so a shared file or
    // shared state would let one value replace the other.
    JsonFileUserDefaults a("com.velto.mac", dir);
    JsonFileUserDefaults b("com.velto.other", dir);
    a.set("k", "a");
    b.set("k", "b");
    a.flush();
    b.flush();
    EXPECT_EQ(JsonFileUserDefaults("com.velto.mac", dir).string("k"), "a");
    EXPECT_EQ(JsonFileUserDefaults("com.velto.other", dir).string("k"), "b");
}

TEST_F(JsonFileUserDefaultsTest, AnUnreadableFileIsMovedAsideNotOverwritten) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The first text breaks off before its closing brace and does not parse. The other two are
    // valid JSON but have no keys to look up, so they are refused with a different reason.
    const Case cases[] = {{"not JSON", "{\"k\": 1"}, {"an array", "[1, 2]"}, {"a bare string", "\"x\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies set aside in an earlier round would otherwise be counted among the two names
        // expected below.
        fs::remove_all(dir);
        write(dir / "com.velto.mac.json", c.content);
        test::ScopedLogCapture capture;

        JsonFileUserDefaults defaults("com.velto.mac", dir);
        EXPECT_FALSE(defaults.value("k"));
        defaults.set("k", 2);
        // The new file has to be on disk before the folder is listed. Without the flush the list
        // might hold the set-aside copy alone.
        defaults.flush();

        auto names = entries();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "com.velto.mac.json");
        // rfind with position 0 matches only at the start, so this checks the prefix and leaves
        // open what follows "corrupt-".
        EXPECT_EQ(names[1].rfind("com.velto.mac.json.corrupt-", 0), 0u) << names[1];
        EXPECT_EQ(read(dir / names[1]), c.content);
        EXPECT_EQ(JsonFileUserDefaults("com.velto.mac", dir).integer("k"), 2);
        // One line for the whole round: neither the flush nor the reopening just above may log
        // anything, as the replacement file is readable.
        ASSERT_EQ(capture->texts().size(), 1u);
        EXPECT_NE(capture->texts()[0].find("moved aside to com.velto.mac.json.corrupt-"), std::string::npos);
        // What the application tells the user: why, where the file went, and the line the log has.
        ASSERT_TRUE(defaults.setAside());
        EXPECT_EQ(defaults.setAside()->why,
                  c.name == std::string("not JSON") ? "not JSON" : "not a JSON object");
        EXPECT_EQ(defaults.setAside()->keptAs, dir / names[1]);
        EXPECT_EQ(defaults.setAside()->line, capture->texts()[0]);
        EXPECT_FALSE(JsonFileUserDefaults("com.velto.mac", dir).setAside()) << "the new file reads";
    }
}

TEST_F(JsonFileUserDefaultsTest, ASecondCorruptionKeepsTheFirstCopy) {
    // Two damaged files follow each other within moments, so the names of their copies must differ
    // even then, or "second" would replace "first".
    write(dir / "com.velto.mac.json", "first");
    { JsonFileUserDefaults first("com.velto.mac", dir); }
    write(dir / "com.velto.mac.json", "second");
    { JsonFileUserDefaults second("com.velto.mac", dir); }
    auto names = entries();
    // Two names and no third: an object that was opened and closed without a change leaves no new
    // settings file behind.
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::string> contents{read(dir / names[0]), read(dir / names[1])};
    // Sorted by content, because nothing here promises that the names of the copies sort in the
    // order they were made.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST_F(JsonFileUserDefaultsTest, DomainsThatAreNotPlainFileNamesAreRefused) {
    // The domain becomes part of a file name. These would give a nameless or hidden file, lead out
    // of the folder or into a subfolder, or put a space or line break into the name.
    for (const char* domain : {"", ".hidden", "..", "../escape", "a/b", "a b", "a\nb"}) {
        SCOPED_TRACE(domain);
        EXPECT_THROW(JsonFileUserDefaults(domain, dir), UserDefaultsError);
    }
    // Dots inside the name, a hyphen, an underscore and digits are accepted.
    EXPECT_NO_THROW(JsonFileUserDefaults("com.velto-mac_2", dir));
}

TEST_F(JsonFileUserDefaultsTest, TheDefaultFolderFollowsXdgConfigHome) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied at once, because the setenv calls below may invalidate the pointers getenv returned.
    std::string config = savedConfig ? savedConfig : "";
    std::string home = savedHome ? savedHome : "";
    // Unset and empty both end up as "" in the copy, so this flag is what lets the end of the test
    // restore the right one of the two.
    bool hadConfig = savedConfig != nullptr;

    ::setenv("HOME", "/home/someone", 1);
    struct Case {
        const char* xdg; // null: unset
        fs::path expected;
    };
    // Only an absolute path counts. Unset, empty and relative values all fall back to .config
    // under HOME, so the settings never depend on the working directory.
    const Case cases[] = {
        {"/srv/conf", "/srv/conf/velto"},
        {nullptr, "/home/someone/.config/velto"},
        {"", "/home/someone/.config/velto"},
        {"relative/conf", "/home/someone/.config/velto"},
    };
    for (const auto& c : cases) {
        if (c.xdg)
            ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(JsonFileUserDefaults::defaultDirectory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }

    ::setenv("HOME", home.c_str(), 1);
    if (hadConfig)
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(JsonFileUserDefaultsTest, AFailedSaveKeepsTheValueForTheRunAndLogs) {
    // A file where the folder should be: nothing can be written.
    write(root / "config", "in the way");
    test::ScopedLogCapture capture;
    // Opening must stay quiet although the folder cannot exist: the single line expected below
    // belongs to the failed flush.
    JsonFileUserDefaults defaults("com.velto.mac", dir);
    defaults.set("k", "v");
    defaults.flush();
    EXPECT_EQ(defaults.string("k"), "v");
    ASSERT_EQ(capture->texts().size(), 1u);
    EXPECT_EQ(capture->texts()[0].rfind("defaults: could not save ", 0), 0u);
    EXPECT_FALSE(defaults.setAside()) << "there was no file to read";
}

TEST_F(JsonFileUserDefaultsTest, AFailedSaveStaysPendingAndIsTriedAgainLaterAndAtClose) {
    using std::chrono::milliseconds;
    // A file where the folder should be refuses the writes until it is taken away.
    const auto blocker = root / "config";
    struct Case {
        const char* name;
        JsonFileUserDefaults::Pacing pacing;
        bool closes;
    };
    // The first case paces in milliseconds, so the writer itself gets round to another try. The
    // second uses kNeverQuiet, which leaves the close as the only one that can store the value.
    const Case cases[] = {
        {"the writer tries again",
         {milliseconds(1), milliseconds(1000), milliseconds(20), milliseconds(80)},
         false},
        {"the close tries again", kNeverQuiet, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before ended with a real folder and a settings file at this path, so one file
        // cannot simply be removed.
        fs::remove_all(blocker);
        write(blocker, "in the way");
        test::ScopedLogCapture capture;
        auto defaults = std::make_unique<JsonFileUserDefaults>("com.velto.mac", dir, c.pacing);
        defaults->set("k", "first");
        defaults->flush();
        // A second value after the first failure: what is tried later must be the latest state,
        // not the one that failed first.
        defaults->set("k", "last");
        defaults->flush();
        // Nothing is set or flushed after this, so the value can only reach the disk because the
        // failed save was kept as pending.
        fs::remove(blocker);
        if (c.closes)
            defaults.reset();
        else
            EXPECT_TRUE(test::waitUntil(
                [&] { return read(dir / "com.velto.mac.json").find("last") != std::string::npos; }));
        EXPECT_EQ(JsonFileUserDefaults("com.velto.mac", dir).string("k"), "last");
        // The writer says it once, however often it tried; each flush says its own (the quit relies on one).
        int writer = 0, flushes = 0;
        for (const auto& text : capture->texts()) {
            EXPECT_EQ(text.rfind("defaults: could not save ", 0), 0u) << text;
            writer += text.ends_with(" - trying again later");
            flushes += text.ends_with(" - the latest changes are not saved");
        }
        // An upper bound only, since timing decides whether the writer runs into the blocker
        // before it is gone. The flushes are called directly, so their number is exact.
        EXPECT_LE(writer, 1);
        EXPECT_EQ(flushes, 2);
    }
}

// Root without its power over file modes, on this thread only, while it lives: a file its owner may not read
// then cannot be read, as for any other user.
struct WithoutModeOverride {
    // Raw system calls act on the calling thread alone. The zero pid in the header means that
    // thread, and version 3 splits the capabilities over two 32-bit blocks, hence the arrays of
    // two.
    WithoutModeOverride() {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header, saved) != 0) return;
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        // Only the effective set is lowered. The permitted set keeps both capabilities, which is
        // what allows the destructor to raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active = ::syscall(SYS_capset, &header, lowered) == 0;
    }
    ~WithoutModeOverride() {
        // If nothing was lowered there is nothing to restore, and saved may not even have been
        // filled.
        if (active) ::syscall(SYS_capset, &header, saved);
    }
    __user_cap_header_struct header{};
    __user_cap_data_struct saved[2]{};
    bool active = false;
};

// Settings another user controls are neither read nor written: their folder, their file, or a link in the
// file's place (which is never narrowed through). A file set aside is kept owner-only, like the settings,
// also one its owner could not read.
TEST_F(JsonFileUserDefaultsTest, WhatIsNotThisUsersOwnIsNeitherReadNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path file = dir / "com.velto.mac.json";
    const std::string planted = "{\"k\": 1}\n";
    struct Case {
        const char* name;
        // Run at the start of its round and not when the table is built, so each case finds a
        // cleared folder.
        std::function<void()> plant;
        // Why it says the file was not read, and the mode of the copy set aside (0: not looked at).
        std::string why;
        unsigned asideMode;
        bool persistent;
    };
    const Case cases[] = {
        {"another user's folder",
         [&] {
             write(file, planted);
             ::chmod(dir.c_str(), 0777);
             ::lchown(dir.c_str(), 65534, 65534);
         },
         "its folder belongs to another user (uid 65534)", 0, false},
        {"another user's file",
         [&] {
             write(file, planted);
             ::chmod(file.c_str(), 0666);
             ::lchown(file.c_str(), 65534, 65534);
         },
         "it is not a file of this user's own", 0, true},
        {"a link in the file's place",
         [&] {
             write(root / "elsewhere.json", planted);
             ::chmod((root / "elsewhere.json").c_str(), 0644);
             fs::create_directories(dir);
             fs::create_symlink(root / "elsewhere.json", file);
         },
         "it is a symbolic link", 0, true},
        {"a file its owner may not read, open to others",
         [&] {
             write(file, planted);
             ::chmod(file.c_str(), 0244);
         },
         "Permission denied", 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "config");
        fs::remove(root / "elsewhere.json");
        c.plant();
        // Optional, so that the object can be constructed inside the block with lowered rights and
        // still be used after they are back.
        std::optional<JsonFileUserDefaults> defaults;
        {
            WithoutModeOverride unprivileged;
            ASSERT_TRUE(unprivileged.active);
            defaults.emplace("com.velto.mac", dir);
        }
        EXPECT_FALSE(defaults->value("k")) << "read";
        EXPECT_TRUE(defaults->setAside()) << "not set aside";
        // The reason is checked in every case, but the copy only where a mode is given. In the
        // last case the mode goes from 0244 to 0600: the owner gains reading and everyone else
        // loses it.
        if (const auto& aside = defaults->setAside()) {
            EXPECT_EQ(aside->why, c.why);
            struct stat st {};
            if (c.asideMode)
                EXPECT_TRUE(aside->keptAs && ::lstat(aside->keptAs->c_str(), &st) == 0 &&
                            (st.st_mode & 07777) == c.asideMode)
                    << "set aside as " << std::oct << (st.st_mode & 07777);
        }
        EXPECT_EQ(defaults->isPersistent(), c.persistent);
        defaults->set("k", 2);
        defaults->flush();
        // In a folder of another user even the flush must leave the planted text as it was, and no
        // copy or temporary file may appear beside it.
        if (!c.persistent) {
            EXPECT_EQ(read(file), planted) << "written";
            EXPECT_EQ(entries(), std::vector<std::string>{"com.velto.mac.json"});
        }
        // Only the link case creates this file. Its text and its 0644 mode must both be untouched,
        // although the settings were flushed to the name the link had.
        if (fs::exists(root / "elsewhere.json")) {
            EXPECT_EQ(read(root / "elsewhere.json"), planted) << "written through the link";
            struct stat st {};
            ASSERT_EQ(::stat((root / "elsewhere.json").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << "narrowed through the link";
        }
        // Closed before the next round clears the folder, so that a late write cannot land among
        // the files planted there.
        defaults.reset();
    }
}

} // namespace
} // namespace velto
