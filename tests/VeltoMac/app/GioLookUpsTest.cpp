// GIO's look-ups among the installed applications in the real program: a folder that stalls where GIO walks
// (in the user's applications folder, or in one of $XDG_DATA_DIRS) holds no window and no stop.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

// Xlib's macros break gtest's and Qt's headers, so Xlib comes last.
// clang-format off
#include "tests/VeltoMac/app/ProgramWindows.h"
// clang-format on

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the window titled `name` closes when asked (WM_DELETE_WINDOW), which Qt does on the GUI thread,
// within `wait`.
bool windowCloses(const std::string& name, std::chrono::milliseconds wait) {
    Display* display = XOpenDisplay(test::appDisplay().c_str());
    if (!display) return false;
    // A window gone meanwhile is closed too, not an error that ends the test.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bool closed = false;
    if (const Window window = test::windowNamed(display, name)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!closed && std::chrono::steady_clock::now() < until) {
            XWindowAttributes attributes{};
            closed =
                !XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable;
            if (!closed) std::this_thread::sleep_for(20ms);
        }
    }
    XCloseDisplay(display);
    XSetErrorHandler(previous);
    return closed;
}

// A folder on a network mount that stalls, inside the user's applications folder and inside the
// applications folder of an $XDG_DATA_DIRS entry, with the deck editor open: the program comes up, its
// window answers (it closes when asked) while the folders stall; once they answer, GIO is asked again and
// answers; and with them stalled again SIGTERM ends it in order (status 0, not by the stop's deadline).
TEST(GioLookUpsTest, FoldersThatStallWhereGioWalksHoldNoWindowAndNoStopAndLookUpsResume) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    const fs::path system = user.root / "system";
    const fs::path mounts[] = {user.data / "applications/net", system / "applications/net"};
    for (const auto& mount : mounts)
        fs::create_directories(mount);
    test::StalledFolder userMount(mounts[0]), systemMount(mounts[1]);
    if (!userMount.isAvailable() || !systemMount.isAvailable())
        GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    userMount.stall();
    systemMount.stall();

    QProcess program;
    const auto ready = user.root / "ready";
    user.start(program, ready, {"--open-settings", "deck", "--print-log"}, [&](QProcessEnvironment& env) {
        env.insert("XDG_DATA_DIRS", QString::fromStdString(system.string() + ":/usr/share"));
        // LeakSanitizer's look at exit stops every thread with ptrace first, and a thread held in the kernel
        // by a folder that stalls never stops: that look would hold the exit for good, which an unsanitized
        // program's exit (the kernel ends such threads) does not.
        env.insert("LSAN_OPTIONS", "detect_leaks=0");
    });
    EXPECT_TRUE(test::waitForReadyFile(program, ready));
    QByteArray log;
    // Whether the printed hub log says `text` (within a minute).
    const auto logSays = [&](const char* text) {
        return test::spinUntil(
            [&] {
                log += program.readAllStandardOutput();
                return log.contains(text);
            },
            60000);
    };
    // The deck pane has asked GIO (its keys, the dock) and heard that it cannot tell.
    EXPECT_TRUE(logSays("GIO cannot tell which applications are installed")) << log.toStdString();
    EXPECT_TRUE(windowCloses("Velto Settings", 10000ms)) << "the settings window does not answer";
    EXPECT_GT(userMount.waiting() + systemMount.waiting(), 0u) << "nothing was held by the folders";

    // The folders answer again: the look-up held there ends, and the deck pane opened again (by a second
    // copy, which hands over and leaves) has GIO asked again, and answered.
    userMount.release();
    systemMount.release();
    QProcess second;
    const auto environment = [&](QProcessEnvironment& env) {
        env.insert("XDG_DATA_DIRS", QString::fromStdString(system.string() + ":/usr/share"));
    };
    user.start(second, user.root / "second-ready", {"--open-settings", "deck"}, environment);
    EXPECT_TRUE(test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 60000));
    test::stop(second);
    EXPECT_TRUE(logSays("GIO answers again")) << log.toStdString();
    // And a stall that begins again holds nothing either.
    userMount.stall();
    systemMount.stall();

    const auto asked = std::chrono::steady_clock::now();
    program.terminate();
    const bool ended = program.waitForFinished(30000);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!ended) program.kill();
    program.waitForFinished(10000);
    const std::string errors = program.readAllStandardError().toStdString();
    userMount.release();
    systemMount.release();
    EXPECT_TRUE(ended) << errors;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), 0) << errors;
    EXPECT_EQ(errors.find("did not end in time"), std::string::npos) << errors;
    std::fprintf(stderr, "[ stop ] %lld ms\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

} // namespace
} // namespace velto
