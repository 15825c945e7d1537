// A program the panel starts gets the user's environment, not what Velto changed for the libraries it loads:
// with an X authority file that cannot be read and a cursor folder that would hold Xcursor, Velto keeps both
// from its own libraries, and the browser a link in the panel opens still gets them as the user set them.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/LibraryFiles.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PlantedFiles.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Writes the environment it got to `seen` beside it, whatever name it is started by.
void environmentReporter(const fs::path& at) {
    std::ofstream(at) << "#!/bin/sh\nenv > \"$(dirname \"$0\")/seen.part\"; "
                         "mv \"$(dirname \"$0\")/seen.part\" \"$(dirname \"$0\")/seen\"\n";
    fs::permissions(at, fs::perms::owner_all);
}

TEST(StartedProgramEnvironmentTest, ALinkOpensItsBrowserWithTheUsersEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScopedTemporaryDirectory root;
    const fs::path home = root.path() / "home";
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(home / ".local/share/applications");
    fs::create_directories(home / ".config");
    // The user's browser, the default for https links; and where the desktop's own opener would be, one that
    // reports too, so whichever way the link is opened, what the started program got is seen.
    environmentReporter(bin / "browser");
    environmentReporter(bin / "xdg-open");
    std::ofstream(home / ".local/share/applications/velto-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << (bin / "browser").string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velto-test-browser.desktop\n";
    // What Velto keeps from its libraries: an authority file that is a pipe, a cursor theme whose index is
    // endless.
    test::plantPipe(home / ".Xauthority-pipe");
    test::plantLinkToZeroes(home / ".icons/default/index.theme");
    const std::string cursorPath = "/opt/c:" + (home / ".icons").string();

    // Set before the child starts, so GLib there reads these folders from its first look.
    test::ScopedEnv homeVariable("HOME", home.string());
    test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    test::ScopedEnv data("XDG_DATA_HOME", (home / ".local/share").string());
    test::ScopedEnv dataDirs("XDG_DATA_DIRS", (root.path() / "none").string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (home / ".config").string());

    const auto opensWithTheUsersEnvironment = [&] {
        ::alarm(30);
        // Here, not before the child starts: the test's own application would wait on the pipe.
        ::setenv("XAUTHORITY", (home / ".Xauthority-pipe").c_str(), 1);
        ::setenv("XCURSOR_PATH", cursorPath.c_str(), 1);
        const LibraryFiles files;
        if (files.said().size() != 2) {
            fprintf(stderr, "LibraryFiles kept %zu files\n", files.said().size());
            std::_Exit(3);
        }
        HubBridge bridge(nullptr);
        bridge.openLink("https://example.invalid/velto");
        const fs::path seen = bin / "seen";
        for (int i = 0; i < 200 && !fs::exists(seen); ++i)
            ::usleep(50'000);
        std::istringstream lines(test::readWholeFile(seen));
        std::string authoritySeen = "(unset)", cursorsSeen = "(unset)";
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("XAUTHORITY=")) authoritySeen = line.substr(11);
            if (line.starts_with("XCURSOR_PATH=")) cursorsSeen = line.substr(13);
        }
        fprintf(stderr, "seen XAUTHORITY=%s XCURSOR_PATH=%s\n", authoritySeen.c_str(), cursorsSeen.c_str());
        std::_Exit(authoritySeen == (home / ".Xauthority-pipe").string() && cursorsSeen == cursorPath ? 0
                                                                                                      : 1);
    };
    EXPECT_EXIT(opensWithTheUsersEnvironment(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velto
