#include "VeltoMac/app/StopDeadline.h"

#include "platform/linux/JsonFileUserDefaults.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledMount.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

struct Ended {
    bool inTime = false;
    int status = 0; // as waitpid gives it
    std::string errors;
};

// Runs `body` in a child process with its stderr on a pipe, and waits up to `bound` for it to end (killing it
// past that).
Ended runChild(const std::function<void()>& body, std::chrono::milliseconds bound) {
    int errors[2];
    EXPECT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(errors[1], STDERR_FILENO);
        body();
        ::_exit(0);
    }
    ::close(errors[1]);
    Ended ended;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ended.inTime && std::chrono::steady_clock::now() < until) {
        const pid_t waited = ::waitpid(child, &ended.status, WNOHANG);
        ended.inTime = waited == child;
        if (!ended.inTime) std::this_thread::sleep_for(10ms);
    }
    if (!ended.inTime) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(errors[0], buffer, sizeof buffer)) > 0)
        ended.errors.append(buffer, std::size_t(n));
    ::close(errors[0]);
    return ended;
}

TEST(StopDeadlineTest, TheDeadlineEndsTheProcessWhicheverStdioLockIsHeld) {
    // The thread the stop waits for may be blocked writing to a reader that does not read, holding that
    // stream's lock: the deadline's way out takes none, and what must outlive the process is still saved.
    struct Case {
        const char* name;
        FILE* held;
    };
    const Case cases[] = {{"stdout's", stdout}, {"stderr's", stderr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int saved[2];
        ASSERT_EQ(::pipe2(saved, O_CLOEXEC), 0);
        const auto ended = runChild(
            [&] {
                ::flockfile(c.held);
                StopDeadline deadline(50ms, 50ms, {});
                deadline.saveAtDeadline([&] { [[maybe_unused]] auto n = ::write(saved[1], "s", 1); });
                deadline.started();
                StopDeadline::arm();
                for (;;)
                    ::pause();
            },
            10s);
        ::close(saved[1]);
        char byte = 0;
        const bool wasSaved = ::read(saved[0], &byte, 1) == 1;
        ::close(saved[0]);
        ASSERT_TRUE(ended.inTime) << "the deadline did not end the process";
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << ended.status;
        EXPECT_NE(ended.errors.find("the stop did not end in time; leaving now"), std::string::npos)
            << ended.errors;
        EXPECT_TRUE(wasSaved);
    }
}

// Whether the process `pid`, a child not yet waited for, has left: its main thread has ended (the process's
// other threads may still wait on a mount that stalls, which no signal ends).
bool hasLeft(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(')');
    return state == std::string::npos || (state + 2 < line.size() && line[state + 2] == 'Z');
}

// The deadline's last save waits on the settings writer's lock, which a writer stuck on a home that stalls
// holds: the deadline still ends the process, a moment later, saying that the save did not end either.
TEST(StopDeadlineTest, TheDeadlineEndsTheProcessThoughItsSaveIsStuckBehindTheSettingsWriter) {
    test::ScopedTemporaryDirectory folder;
    std::filesystem::create_directories(folder.path() / "backing");
    int go[2], made[2], stalled[2], errors[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(made, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stalled, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    std::fflush(nullptr);
    // Forked before the mount's threads exist, so that none of them holds a lock the child then waits on
    // forever (a busy machine made that likely); the child waits until the mount is there.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(errors[1], STDERR_FILENO);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(77);
        JsonFileUserDefaults defaults("com.velto.test", folder.path() / "home",
                                      {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
        [[maybe_unused]] auto n = ::write(made[1], "m", 1);
        n = ::read(stalled[0], &byte, 1);
        // The writer takes the change to the stalled home, and stays there.
        defaults.set("changed", true);
        n = ::read(stalled[0], &byte, 1);
        StopDeadline deadline(50ms, 50ms, {});
        deadline.saveAtDeadline([&] { defaults.flush(); });
        deadline.started();
        StopDeadline::arm();
        for (;;)
            ::pause();
    }
    test::StalledMount home(folder.path() / "backing", folder.path() / "home");
    if (!home.isAvailable()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "no FUSE mount can be made here";
    }
    [[maybe_unused]] auto written = ::write(go[1], "g", 1);
    ::close(errors[1]);
    char byte = 0;
    ASSERT_EQ(::read(made[0], &byte, 1), 1);
    home.stall();
    [[maybe_unused]] auto n = ::write(stalled[1], "s", 1);
    EXPECT_TRUE(test::spinUntil([&] { return home.waiting() > 0; }, 10000)) << "the writer never wrote";
    n = ::write(stalled[1], "w", 1);
    const bool left = test::spinUntil([&] { return hasLeft(child); }, 10000);
    // Only then can its writer, and so the process, end.
    home.release();
    int status = 0;
    if (!test::spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string said;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(errors[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, std::size_t(got));
    for (int fd : {go[0], go[1], made[0], made[1], stalled[0], stalled[1], errors[0]})
        ::close(fd);
    ASSERT_TRUE(left) << "the deadline did not end the process\n" << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(said.find("the stop did not end in time; leaving now"), std::string::npos) << said;
    EXPECT_NE(said.find("the last save did not end in time either"), std::string::npos) << said;
}

TEST(StopDeadlineTest, ASignalAfterTheStopIsHandledAsBeforeAndWritesIntoNoDescriptor) {
    // The stop's pipes are gone and a new pipe has taken their numbers when a late signal comes.
    struct Case {
        const char* name;
        void (*before)(int);
        bool killed;
    };
    const Case cases[] = {{"by default", SIG_DFL, true}, {"ignored", SIG_IGN, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ended = runChild(
            [&] {
                ::signal(SIGTERM, c.before);
                {
                    StopDeadline deadline(10s, 10s, {});
                    StopSignals signals;
                }
                int taken[4];
                if (::pipe2(taken, O_NONBLOCK) != 0 || ::pipe2(taken + 2, O_NONBLOCK) != 0) ::_exit(5);
                ::raise(SIGTERM);
                char byte = 0;
                const bool written = ::read(taken[0], &byte, 1) == 1 || ::read(taken[2], &byte, 1) == 1;
                ::_exit(written ? 3 : 4);
            },
            10s);
        ASSERT_TRUE(ended.inTime);
        if (c.killed)
            EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGTERM) << ended.status;
        else
            EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 4) << ended.status;
    }
}

TEST(StopDeadlineTest, AHangUpAsksForTheStopUnlessStartedUnderNohup) {
    // A terminal that hangs up sends SIGHUP; nohup starts a program with it ignored, for good.
    struct Case {
        const char* name;
        void (*before)(int);
        int status;
    };
    const Case cases[] = {{"from a terminal", SIG_DFL, 3}, {"under nohup", SIG_IGN, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ended = runChild(
            [&] {
                ::signal(SIGHUP, c.before);
                StopSignals signals;
                ::raise(SIGHUP);
                pollfd asked{signals.descriptor(), POLLIN, 0};
                ::_exit(::poll(&asked, 1, 0) == 1 ? 3 : 4);
            },
            10s);
        ASSERT_TRUE(ended.inTime);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == c.status) << ended.status;
    }
}

TEST(StopDeadlineTest, ABrokenPipeIsAnErrorHereAndASignalAgainInAProgramStartedFromHere) {
    const auto ended = runChild(
        [] {
            StopSignals::takeBrokenPipesAsErrors();
            int ends[2];
            if (::pipe(ends) != 0) ::_exit(5);
            ::close(ends[0]);
            if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) ::_exit(6);
            // A shell cannot undo a SIGPIPE it was started with ignored, so it would live on to `exit 7`.
            ::execl("/bin/sh", "sh", "-c", "kill -PIPE $$; exit 7", nullptr);
            ::_exit(8);
        },
        10s);
    ASSERT_TRUE(ended.inTime);
    EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGPIPE) << ended.status;
}

} // namespace
} // namespace velto
