#include "platform/linux/process/SpawnedChildProcessRunner.h"
#include "platform/linux/process/SpawnedProcessLauncher.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace velto {
namespace {

using test::readWholeFile;
using test::waitUntil;

// The child writes its process ID, its session, the descriptors it hands on (those of ls: what it inherited
// and the folder it reads) and its arguments, then ends.
constexpr const char* kReport = "exec >\"$0.part\"; echo $$; cut -d' ' -f6 /proc/$$/stat; "
                                "ls -m /proc/self/fd; printf '[%s]' \"$@\"; echo; "
                                "mv \"$0.part\" \"$0\"";

std::size_t threadsOfThisProcess() {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::size_t(std::distance(begin(tasks), end(tasks)));
}

class SpawnedProcessLauncherThreadedTest : public ::testing::Test {
protected:
    std::shared_ptr<OffThreadCalls> calls_ = std::make_shared<OffThreadCalls>(1);
    SpawnedProcessLauncher launcher_{calls_};
};

TEST_F(SpawnedProcessLauncherThreadedTest, ChildRunsAloneWithItsExactArgumentsAndIsReaped) {
    test::ScopedTemporaryDirectory dir;
    const auto report = dir.path() / "report";
    // A descriptor of the hub that is not close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);

    launcher_.launch("/bin/sh", {"-c", kReport, report.string(), "a b", "$(touch x); rm -rf ~", ""});
    ::close(leaked);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(report); }));

    std::istringstream lines(readWholeFile(report));
    int pid = 0, session = 0;
    std::string descriptors, arguments;
    lines >> pid >> session;
    lines.ignore();
    std::getline(lines, descriptors);
    std::getline(lines, arguments);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(descriptors, "0, 1, 2, 3");
    EXPECT_EQ(arguments, "[a b][$(touch x); rm -rf ~][]");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
    // Gone from the process table, not left as a zombie.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// One reaper for every child: launching adds no thread, each child is reaped as it ends, and a child that
// someone else waits for keeps its exit status for them.
TEST_F(SpawnedProcessLauncherThreadedTest, ManyChildrenShareOneReaperAndNoneIsLeftAZombie) {
    launcher_.launch("/bin/true", {});
    ASSERT_TRUE(waitUntil([&] { return launcher_.unreaped() == 0; }));
    const std::size_t threads = threadsOfThisProcess();

    for (int i = 0; i < 20; ++i)
        launcher_.launch("/bin/sh", {"-c", i % 2 ? "exit 3" : "sleep 0.3"});
    EXPECT_EQ(threadsOfThisProcess(), threads);
    EXPECT_GT(launcher_.unreaped(), 0u);

    SpawnedChildProcessRunner waited;
    const auto result = waited.run({"/bin/sh", {"-c", "sleep 0.1; exit 7"}}, {});
    EXPECT_EQ(result.end, ChildProcessResult::End::exited);
    EXPECT_EQ(result.status, 7);

    EXPECT_TRUE(waitUntil([&] { return launcher_.unreaped() == 0; }));
    EXPECT_EQ(test::zombieChildren(), 0);
}

TEST_F(SpawnedProcessLauncherThreadedTest, MissingProgramIsDroppedQuietly) {
    launcher_.launch("/usr/bin/shortcuts-that-do-not-exist", {"run", "x"});
    EXPECT_EQ(launcher_.unreaped(), 0u);
    EXPECT_FALSE(SpawnedProcessLauncher::spawn("/nonexistent/tool", {}));
}

TEST_F(SpawnedProcessLauncherThreadedTest, ExecutableFiles) {
    test::ScopedTemporaryDirectory dir;
    const auto plain = dir.path() / "plain";
    { std::ofstream(plain) << "x"; }
    EXPECT_TRUE(launcher_.isExecutableFile("/bin/sh"));
    EXPECT_FALSE(launcher_.isExecutableFile(plain.string()));
    EXPECT_FALSE(launcher_.isExecutableFile(dir.path().string()));
    EXPECT_FALSE(launcher_.isExecutableFile((dir.path() / "missing").string()));
}

} // namespace
} // namespace velto
