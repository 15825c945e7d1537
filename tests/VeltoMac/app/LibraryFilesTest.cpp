// What libraries read by name while the application object is made is looked at first: one that would hold
// the start or fill memory is kept from its library, and said; one that can be read is left to it.

#include "VeltoMac/app/LibraryFiles.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

TEST(LibraryFilesTest, AFileALibraryWouldHangOnIsKeptFromIt) {
    using Plant = std::function<void(const fs::path&)>;
    const Plant pipe = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const Plant zeroes = [](const fs::path& at) { fs::create_symlink("/dev/zero", at); };
    const Plant sparse = [](const fs::path& at) {
        std::ofstream(at).close();
        fs::resize_file(at, 2ull << 30);
    };
    const Plant small = [](const fs::path& at) { std::ofstream(at) << "[Rules]\n*.debug=false\n"; };
    const Plant nothing = [](const fs::path&) {};
    struct Case {
        const char* name;
        Plant plant;
        bool kept;
    };
    const Case cases[] = {
        {"a pipe", pipe, true},
        {"a link to /dev/zero", zeroes, true},
        {"a 2 GB sparse file", sparse, true},
        {"a small file", small, false},
        {"nothing", nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        fs::create_directories(home.path() / ".config" / "QtProject");
        c.plant(home.path() / ".Xauthority");
        c.plant(home.path() / ".config" / "QtProject" / "qtlogging.ini");
        test::ScopedEnv homeVariable("HOME", home.path().string());
        test::ScopedEnv authority("XAUTHORITY", std::nullopt);
        test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        {
            const LibraryFiles files;
            EXPECT_EQ(env("XAUTHORITY"), c.kept ? "/dev/null" : "(unset)");
            EXPECT_EQ(env("XDG_CONFIG_HOME") != "(unset)", c.kept);
            ASSERT_EQ(files.said().size(), c.kept ? 2u : 0u);
            if (c.kept) {
                EXPECT_NE(files.said()[0].find((home.path() / ".Xauthority").string()), std::string::npos);
                EXPECT_NE(files.said()[1].find("qtlogging.ini"), std::string::npos);
            }
        }
        EXPECT_EQ(env("XDG_CONFIG_HOME"), "(unset)") << "the configuration folder is given back";
        EXPECT_EQ(env("XAUTHORITY"), c.kept ? "/dev/null" : "(unset)")
            << "the authority stays kept from Xlib";
    }
}

// The files named by the environment are the ones looked at, and a configuration folder named is given back
// as it was.
TEST(LibraryFilesTest, TheFilesTheEnvironmentNamesAreTheOnesLookedAt) {
    test::ScopedTemporaryDirectory root;
    const fs::path authorityFile = root.path() / "cookie";
    ASSERT_EQ(::mkfifo(authorityFile.c_str(), 0600), 0);
    fs::create_directories(root.path() / "conf" / "QtProject");
    ASSERT_EQ(::mkfifo((root.path() / "conf" / "QtProject" / "qtlogging.ini").c_str(), 0600), 0);
    test::ScopedEnv home("HOME", (root.path() / "home").string());
    test::ScopedEnv authority("XAUTHORITY", authorityFile.string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "conf").string());
    {
        const LibraryFiles files;
        EXPECT_EQ(env("XAUTHORITY"), "/dev/null");
        EXPECT_NE(env("XDG_CONFIG_HOME"), (root.path() / "conf").string());
    }
    EXPECT_EQ(env("XDG_CONFIG_HOME"), (root.path() / "conf").string());
}

} // namespace
} // namespace velto
