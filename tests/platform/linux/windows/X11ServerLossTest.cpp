// The X server going away, met on a connection of the process's: whoever opened the connection, the loss
// comes to one place, and Xlib's own ending (exit(1) from whichever thread met it) is never reached.

#include "tests/support/XvfbServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include "platform/linux/windows/X11Properties.h"
// clang-format on

namespace velto {
namespace {

using namespace std::chrono_literals;

// What the answer for a connection nobody gave an exit handler does in the child: ends it with this status.
constexpr int kUnownedAnswered = 7;
// A call from another thread that waited for good.
constexpr int kOtherThreadHeld = 8;

// Whether the process has ended (a zombie not yet reaped, or gone).
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state)) return true;
    return state == "Z";
}

TEST(X11ServerLossTest, EveryConnectionMeetsTheLossInOnePlace) {
    struct Case {
        const char* name;
        // Opened through x11::openDisplay, or as a library does, with Xlib's exit handler left in place.
        bool openedHere;
        int status;
    };
    const Case cases[] = {
        // Its handler asks for the ordinary stop (SIGTERM, ignored here) and its calls fail from then on, on
        // every thread.
        {"a connection opened here", true, 0},
        {"a connection opened as Qt or a library opens one", false, kUnownedAnswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer server;
        if (!server.isRunning()) GTEST_SKIP() << server.failure();
        int toChild[2], toParent[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(toParent), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGTERM, SIG_IGN);
            x11::noteServerLoss([](Display*) { ::_exit(kUnownedAnswered); });
            Display* display = c.openedHere ? x11::openDisplay(server.displayName())
                                            : XOpenDisplay(server.displayName().c_str());
            if (!display) ::_exit(4);
            char byte = 'r';
            if (::write(toParent[1], &byte, 1) != 1 || ::read(toChild[0], &byte, 1) != 1) ::_exit(5);
            XSync(display, False);
            if (!x11::serverLost()) ::_exit(6);
            // Another thread's call on the connection then fails at once, rather than wait for good on the
            // lock Xlib keeps for the thread that met the loss (the stop's release of a held button).
            std::atomic<bool> returned{false};
            std::thread other([&] {
                XSync(display, False);
                returned = true;
            });
            for (int i = 0; i < 300 && !returned; ++i)
                std::this_thread::sleep_for(10ms);
            ::_exit(returned ? 0 : kOtherThreadHeld);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        char byte = 0;
        ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
        ::kill(server.pid(), SIGKILL);
        // Gone once it is a zombie (the server's owner reaps it).
        const auto gone = std::chrono::steady_clock::now() + 10s;
        while (!hasEnded(server.pid()) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ::close(toChild[1]);
        ::close(toParent[0]);
        ASSERT_NE(ended, 0) << "the child did not end";
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

} // namespace
} // namespace velto
