/*
 * Starts a small reporting program through each launcher in a table and compares the environment
 * it saw with the user's. The test first sets the user's values, then overrides them for its own
 * process through ProcessEnvironment, and only then runs the launchers. Each started program
 * leaves a report file in the shared XDG tree, which is awaited, parsed into a map and checked. At
 * the end the overrides are undone.
 */
#include "VeltoCore/base/ProcessEnvironment.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "platform/linux/process/SpawnedChildProcessRunner.h"
#include "platform/linux/process/SpawnedProcessLauncher.h"
#include "tests/platform/linux/apps/XdgTree.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace velto {
namespace {

using test::at;
using test::XdgTree;

// The variables the started program reported, by name.
std::map<std::string, std::string> reported(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(test::readWholeFile(file));
    // The split is at the first equals sign, so "A=b=c" gives the name A and the value "b=c"; a
    // line without one is skipped.
    for (std::string line; std::getline(in, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            out[line.substr(0, equals)] = line.substr(equals + 1);
    return out;
}

// Every way Velto starts a program hands it the user's environment, not the one Velto changed for itself: the
// cursor path the user chose, and nothing of a name only Velto set.
TEST(ChildEnvironmentTest, EveryLauncherHandsTheUsersEnvironmentOn) {
    const std::string program = at("environment");
    const std::string entry = at("home/applications/org.example.Environment.desktop");
    const auto calls = std::make_shared<OffThreadCalls>(1);
    SpawnedProcessLauncher spawned(calls);
    std::ofstream(XdgTree::root / "plain.txt") << "text\n";

    struct Launcher {
        const char* name;
        std::function<void()> start;
    };
    // These only store the calls: they run in the loop below, once the overrides are in place. The
    // name is also the end of the report's file name, so "runner" is awaited as
    // environment-runner.
    const Launcher launchers[] = {
        {"spawned", [&] { spawned.launch(program, {"spawned"}); }},
        {"runner",
         [&] {
             const auto result = SpawnedChildProcessRunner().run({program, {"runner"}}, {});
             EXPECT_EQ(result.end, ChildProcessResult::End::exited);
         }},
        {"velto-env:desktop",
         [&] { EXPECT_EQ(GioAppOpener().openURL("velto-env:desktop", entry, true), std::nullopt); }},
        {"velto-env:handler",
         [&] { EXPECT_EQ(GioAppOpener().openURL("velto-env:handler", std::nullopt, true), std::nullopt); }},
        // No scheme handler for files: GIO's default for the file's type.
        {"plain.txt",
         [&] {
             EXPECT_EQ(GioAppOpener().openURL("file://" + (XdgTree::root / "plain.txt").string(),
                                              std::nullopt, true),
                       std::nullopt);
         }},
        {"instance", [&] { EXPECT_EQ(GioAppOpener().openNewInstance(entry, {"instance"}), std::nullopt); }},
    };

    ::setenv("XCURSOR_PATH", "/user/cursors", 1);
    ::unsetenv("VELTO_TEST_ONLY_OURS");
    // This has to follow the setenv and unsetenv above: they make the user's state, one variable
    // set and one absent, that the overrides hide.
    ProcessEnvironment::setForThisProcess("XCURSOR_PATH", "/velto/cursors");
    ProcessEnvironment::setForThisProcess("VELTO_TEST_ONLY_OURS", "velto");
    for (const Launcher& launcher : launchers) {
        SCOPED_TRACE(launcher.name);
        const auto report = XdgTree::root / ("environment-" + std::string(launcher.name));
        launcher.start();
        // Most launchers may return before the program has run, so its report is polled for.
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(report); }));
        const auto seen = reported(report);
        // A missing variable shows up as "(absent)" in the failure message, where at() alone would
        // throw.
        EXPECT_EQ(seen.count("XCURSOR_PATH") ? seen.at("XCURSOR_PATH") : "(absent)", "/user/cursors");
        EXPECT_FALSE(seen.count("VELTO_TEST_ONLY_OURS"));
        // What Velto did not change still reaches it.
        EXPECT_EQ(seen.count("XDG_DATA_HOME") ? seen.at("XDG_DATA_HOME") : "(absent)", at("home"));
    }
    ProcessEnvironment::restoreForThisProcess("XCURSOR_PATH");
    ProcessEnvironment::restoreForThisProcess("VELTO_TEST_ONLY_OURS");
    EXPECT_STREQ(::getenv("XCURSOR_PATH"), "/user/cursors");
    ::unsetenv("XCURSOR_PATH");
}

} // namespace
} // namespace velto
