// One copy of the real program per user and state folder, whatever the state folder is and whoever else can
// reach it, and however busy the machine is while many copies start at once.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// A second copy started once the first is ready gives way to it: it leaves with status 0, having brought
// the first to the front, and never becomes ready itself.
void expectSecondGivesWay(const test::UserFolders& user) {
    QProcess first, second;
    const auto firstReady = user.root / "first-ready", secondReady = user.root / "second-ready";
    user.start(first, firstReady);
    ASSERT_TRUE(test::waitForReadyFile(first, firstReady)) << first.readAllStandardError().toStdString();
    user.start(second, secondReady);
    EXPECT_TRUE(
        test::spinUntil([&] { return second.state() == QProcess::NotRunning || fs::exists(secondReady); },
                        test::kProgramStartMs));
    EXPECT_FALSE(fs::exists(secondReady)) << "the second copy runs beside the first";
    test::stop(second);
    const std::string said = second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitCode(), 0) << said;
    EXPECT_NE(said.find("it was brought to the front"), std::string::npos) << said;
    EXPECT_EQ(first.state(), QProcess::Running);
    test::stop(first);
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
}

// The user's state folder is a link to a folder of the user's own, as dotfile managers make them, and no
// session bus runs: still one copy.
TEST(OneCopyPerUserTest, AStateFolderThatIsTheUsersOwnLinkKeepsOneCopy) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    fs::create_directories(user.root / "dotfiles" / "velto");
    fs::permissions(user.root / "dotfiles" / "velto", fs::perms::owner_all);
    fs::create_directories(user.state);
    fs::create_directory_symlink(user.root / "dotfiles" / "velto", user.state / "velto");
    expectSecondGivesWay(user);
    // Not used for the state: nothing of Velto's is kept through the link.
    EXPECT_TRUE(fs::is_empty(user.root / "dotfiles" / "velto"));
}

// Another local user opened the state folder while it was open to all, keeps that folder locked and left a
// pipe in the lock's place: still one copy.
TEST(OneCopyPerUserTest, AnotherUserHoldingTheStateFoldersLockKeepsNoSecondCopy) {
    VELTO_REQUIRE_DISPLAY();
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    test::ScopedTemporaryDirectory home;
    ::chmod(home.path().c_str(), 0711);
    const test::UserFolders user(home.path());
    ::chmod(user.root.c_str(), 0711);
    const fs::path folder = user.state / "velto";
    fs::create_directories(folder);
    ::chmod(user.state.c_str(), 0755);
    ::chmod(folder.c_str(), 0777);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::string pipePath = (folder / "instance.lock").string();
    const pid_t other = test::startAsOtherUser([&] {
        ::close(done[1]);
        const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        char ok = held >= 0 && ::flock(held, LOCK_EX) == 0 && ::mkfifo(pipePath.c_str(), 0666) == 0 ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        // Held until the test is done, or for two minutes at most.
        pollfd wait{done[0], POLLIN, 0};
        ::poll(&wait, 1, 120000);
    });
    ASSERT_GE(other, 0);
    ::close(ready[1]);
    ::close(done[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1) << "the other user could not set up";
    expectSecondGivesWay(user);
    ::close(done[1]);
    ::close(ready[0]);
    EXPECT_TRUE(test::awaitChild(other));
}

// Two cores of the machine kept busy, two loops on each, for as long as it lives; what runs there at a low
// priority (the copies) gets little of them, and the other cores go on with the machine's other work. Not
// the lowest: at nice 19 beside two loops at 0 a process gets under 1% of a core, and twenty sanitized starts
// (each near half a second of CPU before it reads anything) then take minutes, whatever the copies do.
struct BusyMachine {
    BusyMachine() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        CPU_ZERO(&cores);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &cores), ++taken;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &cores)) continue;
            for (int loop = 0; loop < 2; ++loop) {
                const pid_t child = ::fork();
                if (child == 0) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                    ::alarm(600);
                    for (volatile unsigned long spin = 0;; spin = spin + 1) {
                    }
                }
                if (child > 0) children.push_back(child);
            }
        }
    }
    ~BusyMachine() {
        for (const pid_t child : children)
            ::kill(child, SIGKILL), test::awaitChild(child);
    }
    // Starts `program` on the busy cores, at a low priority.
    void runsHere(QProcess& program) const {
        program.setChildProcessModifier([cores = cores] {
            ::sched_setaffinity(0, sizeof cores, &cores);
            (void)!::nice(10);
        });
    }
    cpu_set_t cores;
    std::vector<pid_t> children;
};

// Twenty copies started at once on a busy machine (the cores they run on busy with work that comes first):
// one runs, taking many seconds to start, and every other one waits for it to finish starting, brings it to
// the front and leaves with status 0.
TEST(OneCopyPerUserTest, TwentyCopiesStartedAtOnceOnABusyMachineLeaveOneRunning) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    constexpr int kCopies = 20;
    std::vector<std::unique_ptr<QProcess>> copies;
    const auto readyFile = [&](int i) { return user.root / ("ready-" + std::to_string(i)); };
    const auto count = [&](const std::function<bool(int)>& which) {
        int n = 0;
        for (int i = 0; i < kCopies; ++i)
            n += which(i);
        return n;
    };
    const auto ready = [&](int i) { return fs::exists(readyFile(i)); };
    const auto running = [&](int i) { return copies[i]->state() != QProcess::NotRunning; };
    {
        // Busy while the first copy starts; the others wait for it meanwhile.
        const BusyMachine busy;
        for (int i = 0; i < kCopies; ++i) {
            copies.push_back(std::make_unique<QProcess>());
            busy.runsHere(*copies.back());
            user.start(*copies.back(), readyFile(i));
        }
        EXPECT_TRUE(test::spinUntil([&] { return count(ready) > 0 || count(running) == 0; },
                                    2 * test::kProgramStartMs));
    }
    EXPECT_TRUE(test::spinUntil([&] { return count(running) <= 1; }, test::kProgramStartMs));
    EXPECT_EQ(count(ready), 1);
    int left = 0;
    for (int i = 0; i < kCopies; ++i) {
        SCOPED_TRACE(i);
        auto& copy = *copies[i];
        if (running(i)) {
            ++left;
            EXPECT_TRUE(ready(i));
            test::stop(copy);
        }
        const std::string said = copy.readAllStandardError().toStdString();
        EXPECT_EQ(copy.exitStatus(), QProcess::NormalExit) << said;
        EXPECT_EQ(copy.exitCode(), 0) << said;
        EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
    }
    EXPECT_EQ(left, 1);
}

} // namespace
} // namespace velto
