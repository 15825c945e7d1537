// The real program in a sandbox whose seccomp filter refuses openat2, as container runtimes and some
// application sandboxes answer a call they do not know: with EPERM, or with ENOSYS as a kernel without it
// would. Either way it makes its folders part by part, comes up, pairs a phone and knows it after a restart.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/RefusedCall.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Has the program's process, between fork and exec, answer openat2 with `error`; one whose filter did not
// take ends with status 111.
void refuseOpenat2(QProcess& program, int error) {
    program.setChildProcessModifier([error] {
        if (!test::refuseCall(SYS_openat2, error)) ::_exit(111);
    });
}

TEST(SandboxedStartTest, WhereOpenat2IsRefusedItStartsPairsAndKeepsThePhone) {
    VELTO_REQUIRE_DISPLAY();
    for (const int error : {EPERM, ENOSYS}) {
        SCOPED_TRACE(error == EPERM ? "EPERM" : "ENOSYS");
        test::ScopedTemporaryDirectory home;
        const test::UserFolders user(home.path());
        const fs::path ready = user.root / "ready", code = user.root / "code", key = user.root / "phone.key";
        const auto adjust = [&](QProcessEnvironment& environment) {
            environment.insert("HOME", QString::fromStdString(user.root.string()));
            environment.insert("XDG_CACHE_HOME", QString::fromStdString((user.root / "cache").string()));
        };
        QByteArray log;
        {
            QProcess program;
            refuseOpenat2(program, error);
            user.start(program, ready,
                       {"--print-log", "--open-pairing-window", "--pairing-code-file",
                        QString::fromStdString(code.string())},
                       adjust);
            ASSERT_TRUE(test::waitForReadyFile(program, ready))
                << program.readAllStandardError().toStdString();
            EXPECT_TRUE(fs::is_directory(user.root / "cache/velto"));
            ASSERT_TRUE(test::spinUntil([&] { return fs::exists(code); }, 30000));
            auto values = test::readyValues(ready);
            fs::remove(ready);
            QProcess phone;
            phone.start(VELTO_PHONE_PROGRAM, {"pair", "--host", "127.0.0.1", "--port",
                                              QString::fromStdString(values["control-port"]), "--desktop-id",
                                              QString::fromStdString(values["device-id"]), "--code-file",
                                              QString::fromStdString(code.string()), "--key-file",
                                              QString::fromStdString(key.string())});
            ASSERT_TRUE(phone.waitForFinished(60000));
            EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
            // The listener comes back with the phone's key.
            ASSERT_TRUE(test::waitForReadyFile(program, ready));
            test::expectStopsInOrder(program, log);
        }
        QProcess again;
        refuseOpenat2(again, error);
        fs::remove(ready);
        user.start(again, ready, {"--print-log"}, adjust);
        ASSERT_TRUE(test::waitForReadyFile(again, ready)) << again.readAllStandardError().toStdString();
        EXPECT_TRUE(test::spinUntil(
            [&] {
                log += again.readAllStandardOutput();
                return log.contains("starting with 1 paired device(s)");
            },
            30000))
            << log.toStdString();
        test::expectStopsInOrder(again, log);
    }
}

} // namespace
} // namespace velto
