/*
 * Launches real programs through SpawnedProcessLauncher and checks what the child sees of its
 * parent. The first test has a shell script report on itself through a file, since the launcher
 * hands back no output. The others cover a program that does not exist and which paths count as
 * executable files.
 */
#include "platform/linux/process/SpawnedProcessLauncher.h"

#include "tests/support/ScopedTemporaryDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace velto {
namespace {

using test::readWholeFile;
using test::waitUntil;

// The child writes its process ID, its session, its open descriptors and its arguments, then ends.
constexpr const char* kReport = "exec >\"$0.part\"; echo $$; cut -d' ' -f6 /proc/$$/stat; "
                                "ls /proc/$$/fd | tr '\\n' ' '; echo; printf '[%s]' \"$@\"; echo; "
                                "mv \"$0.part\" \"$0\"";

TEST(SpawnedProcessLauncherTest, ChildRunsAloneWithItsExactArgumentsAndIsReaped) {
    test::ScopedTemporaryDirectory dir;
    const auto report = dir.path() / "report";
    // A descriptor of the hub that is not close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);

    SpawnedProcessLauncher launcher;
    // With sh -c, the argument after the script becomes $0, here the report's path, and the rest
    // are printed in brackets. The empty one must survive as [].
    launcher.launch("/bin/sh", {"-c", kReport, report.string(), "a b", "$(touch x); rm -rf ~", ""});
    ::close(leaked);
    // The script writes to a .part file and renames it at the end, so once the report exists it is
    // complete.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(report); }));

    std::istringstream lines(readWholeFile(report));
    int pid = 0, session = 0;
    std::string descriptors, arguments;
    lines >> pid >> session;
    // Extraction with >> leaves the newline after the session number, which getline would
    // otherwise return as an empty descriptor list.
    lines.ignore();
    std::getline(lines, descriptors);
    std::getline(lines, arguments);
    // A session ID equal to the process ID means the child leads a session of its own.
    EXPECT_EQ(session, pid);
    EXPECT_EQ(descriptors, "0 1 2 ");
    EXPECT_EQ(arguments, "[a b][$(touch x); rm -rf ~][]");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
    // Gone from the process table, not left as a zombie.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(SpawnedProcessLauncherTest, MissingProgramIsDroppedQuietly) {
    SpawnedProcessLauncher launcher;
    launcher.launch("/usr/bin/shortcuts-that-do-not-exist", {"run", "x"});
    EXPECT_FALSE(SpawnedProcessLauncher::spawn("/nonexistent/tool", {}));
}

TEST(SpawnedProcessLauncherTest, ExecutableFiles) {
    test::ScopedTemporaryDirectory dir;
    const auto plain = dir.path() / "plain";
    { std::ofstream(plain) << "x"; }
    SpawnedProcessLauncher launcher;
    EXPECT_TRUE(launcher.isExecutableFile("/bin/sh"));
    EXPECT_FALSE(launcher.isExecutableFile(plain.string()));
    EXPECT_FALSE(launcher.isExecutableFile(dir.path().string()));
    EXPECT_FALSE(launcher.isExecutableFile((dir.path() / "missing").string()));
}

} // namespace
} // namespace velto
