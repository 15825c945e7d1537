#include "platform/linux/process/ProcRunningApplications.h"

#include "tests/support/FakeProc.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>

namespace velto {
namespace {

using test::FakeProc;
using test::launchedAs;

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

// Which app a process runs, asked both ways, gets one answer: a launcher and the app it started in one app
// scope are both the app, and the app still runs once its launcher has gone.
TEST(ProcRunningApplicationsTest, BothAnswersFollowOneRule) {
    FakeProc proc;
    const std::string editorScope = "app-gnome-org.example.Editor-100.scope";
    const std::vector<FakeProc::Process> processes{
        // The launcher GIO started, and the real app it forked, which inherits the launch variables.
        {100, 500, launchedAs("org.example.Editor", 100), editorScope, "editor-launcher"},
        {101, 600, launchedAs("org.example.Editor", 100), editorScope, "editor"},
        // A child that left the app's scope and whose program is no app.
        {102, 650, launchedAs("org.example.Editor", 100), "session-2.scope", "helper"},
        // A shell in a terminal's scope is the terminal's.
        {200, 300, "", "app-gnome-org.example.Terminal-9.scope", "bash"},
        // Found by its program's name alone.
        {300, 700, "", "session-2.scope", "firefox"},
        {301, 710, "", "session-2.scope", "bash"},
    };
    for (const auto& p : processes)
        proc.add(p);
    ProcRunningApplications apps(proc.dir.path(), [](const std::string& id) {
        return id == "firefox" || id == "org.example.Editor" || id == "org.example.Terminal";
    });

    const std::map<int32_t, std::optional<std::string>> expected{
        {100, "org.example.Editor"},
        {101, "org.example.Editor"},
        {102, std::nullopt},
        {200, "org.example.Terminal"},
        {300, "firefox"},
        {301, std::nullopt},
    };
    for (const auto& [pid, app] : expected)
        EXPECT_EQ(apps.bundleID(pid), app) << pid;
    EXPECT_EQ(apps.processIDs("org.example.Editor.desktop"), (std::vector<int32_t>{100, 101}));
    EXPECT_EQ(apps.processIDs("org.example.Terminal"), std::vector<int32_t>{200});
    EXPECT_EQ(apps.processIDs("firefox"), std::vector<int32_t>{300});
    EXPECT_TRUE(apps.processIDs("bash").empty());

    proc.remove(100);
    EXPECT_EQ(apps.processIDs("org.example.Editor"), std::vector<int32_t>{101});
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
