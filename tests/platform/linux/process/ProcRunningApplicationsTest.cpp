#include "platform/linux/process/ProcRunningApplications.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace velto {
namespace {

TEST(ProcRunningApplicationsTest, SystemdAppUnits) {
    struct Case {
        const char* unit;
        const char* id;
        bool runs;
    };
    const Case cases[] = {
        {"app-gnome-org.gnome.Music-4711.scope", "org.gnome.Music", true},
        {"app-org.gnome.Music@a1b2c3.service", "org.gnome.Music", true},
        {"app-org.gnome.Music.service", "org.gnome.Music", true},
        {"app-gnome-firefox\\x2desr-1234.scope", "firefox-esr", true},
        {"app-gnome-org.gnome.MusicPlayer-4711.scope", "org.gnome.Music", false},
        {"app-gnome-org.gnome.Music.scope", "org.gnome.Music", false},
        {"session-2.scope", "org.gnome.Music", false},
        {"app-gnome-xorg.gnome.Music-1.scope", "org.gnome.Music", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcRunningApplications::unitRuns(c.unit, c.id), c.runs) << c.unit;
}

TEST(ProcRunningApplicationsTest, TheAppOfASystemdUnit) {
    struct Case {
        const char* unit;
        std::optional<std::string> app;
    };
    const Case cases[] = {
        {"app-gnome-org.gnome.Music-4711.scope", "org.gnome.Music"},
        {"app-org.gnome.Music-4711.scope", "org.gnome.Music"},
        {"app-gnome-firefox\\x2desr-1234.scope", "firefox-esr"},
        {"app-flatpak-org.mozilla.firefox-99.scope", "org.mozilla.firefox"},
        {"app-org.gnome.Music@a1b2c3.service", "org.gnome.Music"},
        {"app-gnome-org.gnome.Music@a1b2c3.service", "org.gnome.Music"},
        {"app-org.gnome.Music.service", "org.gnome.Music"},
        {"app-org.gnome.Music.scope", std::nullopt},
        {"session-2.scope", std::nullopt},
        {"app.slice", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcRunningApplications::unitApplication(c.unit), c.app) << c.unit;
}

// Waits until `count` background children listed in `file` have become sleeps: until then each is a fork of
// the launched shell and still looks like the launched program.
bool childrenHaveBecomeSleeps(const std::string& file, size_t count) {
    return test::waitUntil([&] {
        std::istringstream pids(test::readWholeFile(file));
        size_t sleeping = 0;
        for (pid_t pid; pids >> pid;)
            sleeping += test::readWholeFile("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep");
        return sleeping == count;
    });
}

TEST(ProcRunningApplicationsTest, LaunchedProcessesOldestFirstWithoutTheirChildren) {
    test::ScopedTemporaryDirectory dir;
    const std::string sh = test::findProgram("sh");
    const std::string log = (dir.path() / "log").string();
    const std::vector<std::string> env{
        "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Velto.desktop"};
    // The launched process names itself, as GIO does; the sleep it starts in the background inherits that.
    const std::string children = (dir.path() / "children").string();
    const std::string script =
        "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; sleep 30 & echo $! >> " + children + "; exec sleep 30";
    pid_t first = test::startProcess({sh, "-c", script}, log, env);
    ASSERT_GT(first, 0);
    // Start times are counted in clock ticks: let one pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t second = test::startProcess({sh, "-c", script}, log, env);
    ASSERT_GT(second, 0);

    ASSERT_TRUE(childrenHaveBecomeSleeps(children, 2));

    ProcRunningApplications apps;
    std::vector<int32_t> seen;
    EXPECT_TRUE(test::waitUntil([&] {
        seen = apps.processIDs("org.example.Velto.desktop");
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<int32_t>{first, second}));
    EXPECT_EQ(apps.processIDs("org.example.Velto"), seen);
    EXPECT_TRUE(apps.processIDs("org.example.Other").empty());
    EXPECT_TRUE(apps.processIDs("").empty());

    std::istringstream childPids(test::readWholeFile(children));
    for (pid_t child; childPids >> child;)
        ::kill(child, SIGKILL);
    test::stopProcess(first);
    test::stopProcess(second);
}

TEST(ProcRunningApplicationsTest, TheAppAProcessRunsAs) {
    test::ScopedTemporaryDirectory dir;
    const std::string sh = test::findProgram("sh");
    const std::string log = (dir.path() / "log").string();
    const std::string children = (dir.path() / "children").string();
    const std::vector<std::string> env{
        "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Velto.desktop"};
    // The launched shell names itself; the sleep it leaves behind inherits the variable but is not it.
    pid_t launched = test::startProcess(
        {sh, "-c",
         "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; sleep 30 & echo $! > " + children + "; exec sleep 30"},
        log, env);
    ASSERT_GT(launched, 0);
    ASSERT_TRUE(childrenHaveBecomeSleeps(children, 1));
    const pid_t child = std::stoi(test::readWholeFile(children));

    ProcRunningApplications strict;
    // Only a program installed under its own name counts by name.
    ProcRunningApplications named("/proc", [](const std::string& id) { return id == "sleep"; });
    EXPECT_TRUE(test::waitUntil([&] { return strict.bundleID(launched) == "org.example.Velto"; }));
    EXPECT_NE(strict.bundleID(child), "org.example.Velto");
    EXPECT_EQ(named.bundleID(child), "sleep");
    EXPECT_FALSE(strict.bundleID(0x7ffffff0));

    ::kill(child, SIGKILL);
    test::stopProcess(launched);
}

} // namespace
} // namespace velto
