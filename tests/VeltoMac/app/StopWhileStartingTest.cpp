// A stop asked for while the real program is still starting, held up by something that does not answer (an
// X server that does not answer its connection, before any file is read). SIGTERM, SIGINT and SIGHUP end it
// within the stop's bound from the first moment: in order (status 0, the printed log's last line saying why)
// once the start comes back, and by the stop's deadline (status 1, its own last line on stderr) when it never
// does.

#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XvfbServer.h"

#include <QProcess>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// The stop's bound (12 s, see ApplicationMain.cpp) and a margin for a loaded machine.
constexpr int kBoundMs = 16000;

std::string lastLine(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(StopWhileStartingTest, ASignalWhileTheStartIsHeldUpEndsVeltoWithinTheBound) {
    // How it ends: in order once the start comes back, by the deadline when it never does.
    enum class End { inOrder, byDeadline };
    struct Case {
        const char* name;
        int signal;
        // Plants what holds the start up, in the user's folders or on the display.
        std::function<void(const test::UserFolders&, test::XvfbServer&)> plant;
        // True once the program is seen held up.
        std::function<bool(qint64 pid, const test::UserFolders&)> heldUp;
        // After the signal: what held it up answers.
        bool answersLater;
        End end;
    };
    // Before the first file is read: Qt's connection to the display waits for the server's answer.
    const auto frozen = [](const test::UserFolders&, test::XvfbServer& display) {
        ::kill(display.pid(), SIGSTOP);
    };
    const auto waited = [](qint64, const test::UserFolders&) {
        test::spin(3000);
        return true;
    };
    const Case cases[] = {
        {"an X server that never answers", SIGTERM, frozen, waited, false, End::byDeadline},
        {"an X server that does not answer on a hang-up", SIGHUP, frozen, waited, false, End::byDeadline},
        {"an X server that answers after the signal", SIGINT, frozen, waited, true, End::inOrder},
        {"an X server that answers after a hang-up", SIGHUP, frozen, waited, true, End::inOrder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer display;
        if (!display.isRunning()) GTEST_SKIP() << display.failure();
        test::ScopedTemporaryDirectory home;
        const test::UserFolders user(home.path());
        ASSERT_NO_FATAL_FAILURE(c.plant(user, display));
        QProcess program;
        const auto ready = home.path() / "ready";
        user.start(program, ready, {"--print-log"}, [&](QProcessEnvironment& environment) {
            environment.insert("DISPLAY", QString::fromStdString(display.displayName()));
            environment.insert("XDG_CURRENT_DESKTOP", "KDE");
        });
        ASSERT_TRUE(program.waitForStarted(10000));
        const qint64 pid = program.processId();
        ASSERT_TRUE(test::spinUntil([&] { return c.heldUp(pid, user); }, test::kProgramStartMs))
            << "never held up\n"
            << program.readAllStandardError().toStdString();
        ::kill(pid_t(pid), c.signal);
        if (c.answersLater) {
            test::spin(500);
            ::kill(display.pid(), SIGCONT);
        }
        const bool ended = program.waitForFinished(kBoundMs);
        ::kill(display.pid(), SIGCONT);
        EXPECT_TRUE(ended) << "still running " << kBoundMs << " ms after the signal";
        if (!ended) {
            program.kill();
            program.waitForFinished(10000);
            continue;
        }
        const std::string errors = program.readAllStandardError().toStdString();
        const std::string log = program.readAllStandardOutput().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
        if (program.exitStatus() != QProcess::NormalExit) continue;
        for (const char* fault : {"Sanitizer", "runtime error", "terminate called"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(ready));
        const bool inOrder = program.exitCode() == 0;
        EXPECT_EQ(inOrder, c.end == End::inOrder) << errors;
        if (inOrder) {
            const std::string name = c.signal == SIGTERM  ? "SIGTERM"
                                     : c.signal == SIGINT ? "SIGINT"
                                                          : "SIGHUP";
            EXPECT_TRUE(lastLine(log).ends_with("  asked to stop (" + name +
                                                ") while starting - Velto stops before it runs"))
                << log;
        } else {
            EXPECT_EQ(program.exitCode(), 1) << errors;
            EXPECT_EQ(lastLine(errors),
                      "velto-mac: asked to stop while starting, and the start did not come back in time; "
                      "leaving now")
                << errors;
        }
    }
}

} // namespace
} // namespace velto
