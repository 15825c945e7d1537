/*
 * Exercises PhoneKeyFile against real files: keys that are saved must load back equal, while loose
 * permissions, a symlink, malformed text and a missing file must each fail with the right kind of
 * PhoneError. The fixture gives each test its own temporary directory, and its `file` member is
 * the path that both write and loadFails use, so a test redirects them by changing it. The last
 * test touches no key file; it changes environment variables of the whole process and puts
 * XDG_STATE_HOME back.
 */
#include "tools/PhoneKeyFile.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tools/PhoneError.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

const PhoneKey kKey{IdempotencyKey{0xA1, 0xB2}, IdempotencyKey{0xC3, 0xD4},
                    SymmetricKey(std::vector<uint8_t>(32, 0x7E))};

struct KeyFileFixture : ::testing::Test {
    test::ScopedTemporaryDirectory folder;
    fs::path file = folder.path() / "key";

    void write(const std::string& text, mode_t mode) {
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // the mode changes and before a load reads it.
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
    }
    // Returns the error so that callers can check its kind and detail. If the load succeeds, the
    // test is marked failed and a kind that no test here expects is returned, so the caller's
    // comparison fails too.
    PhoneError loadFails() {
        try {
            PhoneKeyFile::load(file);
        } catch (const PhoneError& e) {
            return e;
        }
        ADD_FAILURE() << "loaded";
        return PhoneError(PhoneError::Kind::notConnected);
    }
};

TEST_F(KeyFileFixture, SavesPrivatelyAndReadsBackAndReplacesAtomically) {
    PhoneKeyFile::save(file, kKey);
    EXPECT_EQ(PhoneKeyFile::load(file), kKey);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    PhoneKey other = kKey;
    other.key = SymmetricKey(std::vector<uint8_t>(32, 0x01));
    PhoneKeyFile::save(file, other);
    EXPECT_EQ(PhoneKeyFile::load(file), other);
    // Nothing of the temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST_F(KeyFileFixture, RefusesFilesOthersCouldReadOrRedirect) {
    PhoneKeyFile::save(file, kKey);
    for (mode_t mode : {0644, 0640, 0604, 0660}) {
        ::chmod(file.c_str(), mode);
        const auto e = loadFails();
        EXPECT_EQ(e.kind(), PhoneError::Kind::unsafeKeyFile) << std::oct << mode;
    }
    ::chmod(file.c_str(), 0600);

    auto link = folder.path() / "link";
    fs::create_symlink(file, link);
    // From here `file` names the symlink, so loadFails and save go through it; its target is still
    // a valid key file with mode 0600.
    std::swap(file, link);
    EXPECT_EQ(loadFails().kind(), PhoneError::Kind::unsafeKeyFile);
    EXPECT_EQ(loadFails().detail(), fmt::format("path: {}, reason: symlink", file.string()));
    try {
        PhoneKeyFile::save(file, kKey);
        ADD_FAILURE() << "saved through a symlink";
    } catch (const PhoneError& e) {
        EXPECT_EQ(e.kind(), PhoneError::Kind::unsafeKeyFile);
    }
}

TEST_F(KeyFileFixture, UnreadableContentIsABadKeyFileAndNeverCrashes) {
    // Written out by hand so that the format itself is pinned, not just the round trip. Each half
    // of an id takes 16 hex digits, so 0xA1 and 0xB2 become 00000000000000a1 and 00000000000000b2;
    // 32 key bytes of 0x7E become 64 digits.
    const std::string good = R"({"desktopDeviceID":"00000000000000a100000000000000b2",)"
                             R"("phoneDeviceID":"00000000000000c300000000000000d4",)"
                             R"("key":"7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e"})";
    write(good, 0600);
    EXPECT_EQ(PhoneKeyFile::load(file), kKey);

    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"desktopDeviceID":"00000000000000a100000000000000b2","phoneDeviceID":"x","key":"00"})",
        R"({"desktopDeviceID":"00000000000000a100000000000000b2",)"
        R"("phoneDeviceID":"00000000000000c300000000000000d4","key":"7e7e"})",
        R"({"desktopDeviceID":"00000000000000a100000000000000b2",)"
        R"("phoneDeviceID":"00000000000000c300000000000000d4",)"
        R"("key":"zz7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e"})",
        R"({"desktopDeviceID":1,"phoneDeviceID":2,"key":3})",
        std::string(5000, '{'),
    };
    for (const auto& text : cases) {
        write(text, 0600);
        EXPECT_EQ(loadFails().kind(), PhoneError::Kind::badKeyFile) << text.substr(0, 40);
    }
    fs::remove(file);
    EXPECT_EQ(loadFails().kind(), PhoneError::Kind::badKeyFile);
}

TEST(PhoneKeyFileTest, DefaultPathFollowsTheStateHome) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // Copied because setenv may invalidate the pointer from getenv. After this, `saved` only tells
    // a variable that was set, even to nothing, from one that was not.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", "/tmp/state-home", 1);
    EXPECT_EQ(PhoneKeyFile::defaultPath(), fs::path("/tmp/state-home/velto-phone/key"));
    // A relative value is not a state home.
    ::setenv("XDG_STATE_HOME", "relative", 1);
    ::setenv("HOME", ::getenv("HOME") ? ::getenv("HOME") : "/root", 1);
    EXPECT_EQ(PhoneKeyFile::defaultPath(), fs::path(::getenv("HOME")) / ".local/state/velto-phone/key");
    if (saved)
        ::setenv("XDG_STATE_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace velto
