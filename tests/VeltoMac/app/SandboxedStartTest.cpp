// The real program in a sandbox whose seccomp filter refuses openat2, as container runtimes and some
// application sandboxes answer a call they do not know: with EPERM, or with ENOSYS as a kernel without it
// would. Either way it makes its folders part by part, comes up, pairs a phone and knows it after a restart.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Installs, in the child between fork and exec, a filter that answers openat2 with `error` and lets every
// other call through; a child whose filter did not take ends with status 111.
void refuseOpenat2(QProcess& program, int error) {
    program.setChildProcessModifier([error] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(111);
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
