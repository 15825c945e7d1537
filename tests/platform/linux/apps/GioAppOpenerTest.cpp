/*
 * Checks how GioAppOpener starts desktop entries and links, and how it turns an Exec line into an
 * argument list. Started programs leave one line each in the tree's launches file, and the fixture
 * reads those lines back in order, so every launch has to be followed by its own read before the
 * next. The command-line cases start nothing and use entries written to a temporary folder.
 */
#include "platform/linux/apps/GioAppOpener.h"

#include "tests/platform/linux/apps/XdgTree.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace velto {
namespace {

using test::at;
using test::readWholeFile;
using test::waitUntil;
using test::XdgTree;

class GioAppOpenerTest : public ::testing::Test {
protected:
    // Lines left by an earlier test would be taken for this test's launches, as seen_ starts at 0
    // again with each new fixture.
    void SetUp() override { std::filesystem::remove(XdgTree::root / "launches"); }

    std::vector<std::string> launches() {
        std::istringstream in(readWholeFile(XdgTree::root / "launches"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // The next launch's line without its process ID. The process must not be left to us to reap: ours would
    // stay a zombie, while one handed to init is collected there.
    std::string nextLaunch() {
        // The index moves on even when the wait fails, so after a launch that never came the next
        // call waits for one line more.
        const std::size_t index = seen_++;
        if (!waitUntil([&] { return launches().size() > index; })) return "nothing launched";
        std::istringstream line(launches()[index]);
        std::string entry, session, pid, arguments;
        line >> entry >> session >> pid;
        // The rest of the line keeps its leading space, which is why no space is added before the
        // arguments below.
        std::getline(line, arguments);
        std::istringstream stat(readWholeFile("/proc/" + pid + "/stat"));
        std::string skip, state;
        int parent = 0;
        // The fields are process ID, name, state, parent. If the process has already gone, parent
        // stays 0 and does not count as ours.
        stat >> skip >> skip >> state >> parent;
        return entry + " " + session + arguments + (parent == ::getpid() ? " left to us" : "");
    }

    std::size_t seen_ = 0;
    const std::string recorder = at("home/applications/org.example.Recorder.desktop");
};

TEST_F(GioAppOpenerTest, LaunchesEntriesAndLinksInSessionsOfTheirOwn) {
    GioAppOpener opener;
    EXPECT_EQ(opener.openApplication(recorder), std::nullopt);
    EXPECT_EQ(nextLaunch(), "org.example.Recorder.desktop session [--from-entry]");
    EXPECT_EQ(opener.launchInBackground(recorder), std::nullopt);
    EXPECT_EQ(nextLaunch(), "org.example.Recorder.desktop session [--from-entry]");
    // The brackets show where each argument ends: the space splits nothing, no shell runs the
    // $(...), and the empty string still arrives as [].
    EXPECT_EQ(opener.openNewInstance(recorder, {"a b", "$(touch x)", ""}), std::nullopt);
    EXPECT_EQ(nextLaunch(), "org.example.Recorder.desktop session [--from-entry][a b][$(touch x)][]");
    EXPECT_EQ(opener.openURL("velto-test:hello", std::nullopt, true), std::nullopt);
    EXPECT_EQ(nextLaunch(), "org.example.Recorder.desktop session [--from-entry][velto-test:hello]");
    EXPECT_EQ(opener.openURL("https://example.com/a b", recorder, false), std::nullopt);
    EXPECT_EQ(nextLaunch(), "org.example.Recorder.desktop session [--from-entry][https://example.com/a b]");
}

TEST_F(GioAppOpenerTest, RunningAppIsBroughtForwardInsteadOfLaunched) {
    std::vector<std::string> asked;
    GioAppOpener opener({[&](const std::string& id) {
        asked.push_back(id);
        return id == "org.example.Recorder";
    }});
    EXPECT_EQ(opener.openApplication(recorder), std::nullopt);
    (void)opener.openApplication(at("home/applications/org.example.Editor.desktop"));
    // The callback gets the entry's file name without .desktop, once per call.
    EXPECT_EQ(asked, (std::vector<std::string>{"org.example.Recorder", "org.example.Editor"}));
    // A launched program writes its line on its own time, so looking at once could miss a wrong
    // launch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(launches().empty());
}

TEST(GioAppOpenerCommandLineTest, ExecLineWithoutFieldCodesThenTheArguments) {
    test::ScopedTemporaryDirectory dir;
    const auto entry = [&](const std::string& name, const std::string& body) {
        const auto file = dir.path() / name;
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=X\n" << body;
        return file.string();
    };
    // GIO refuses an entry whose program is not there.
    const auto program = dir.path() / "my app" / "run";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    using Argv = std::optional<std::vector<std::string>>;
    // %% becomes a single %, while %U and %i vanish. The quoted path stays one argument despite
    // its space, and the caller's %f is appended as it is, not expanded.
    EXPECT_EQ(
        GioAppOpener::commandLine(
            entry("a.desktop", "Exec=\"" + program.string() + "\" --name=%%x %U %i -v\n"), {"--args", "%f"}),
        (Argv{{program.string(), "--name=%x", "-v", "--args", "%f"}}));
    EXPECT_EQ(GioAppOpener::commandLine(entry("b.desktop", "Exec=%F\n"), {}), std::nullopt);
    EXPECT_EQ(GioAppOpener::commandLine(entry("c.desktop", "Exec=\"unterminated\n"), {}), std::nullopt);
    EXPECT_EQ(GioAppOpener::commandLine((dir.path() / "missing.desktop").string(), {}), std::nullopt);
}

} // namespace
} // namespace velto
