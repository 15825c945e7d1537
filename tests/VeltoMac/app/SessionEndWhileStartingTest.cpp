// The session bus going away before the program runs: while a later copy waits for the copy that holds the
// lock, and while a copy that took the bus's name is still starting. Either stops in order as the session
// ends, with status 0 and its last line saying why, rather than run on without a session or be cut short.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

class SessionEndWhileStartingTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        if (!bus_.isRunning()) GTEST_SKIP() << bus_.failure();
        fs::permissions(folder_.path(), fs::perms::owner_all);
        fs::create_directories(state());
        fs::permissions(state(), fs::perms::owner_all);
        std::ofstream(folder_.path() / "lsan.supp") << test::kQtLeakSuppressions;
    }
    void TearDown() override {
        if (mac_.state() == QProcess::NotRunning) return;
        mac_.kill();
        mac_.waitForFinished(30000);
    }

    // velto-mac on the test's bus, with its state in the test's folder and its hub log printed.
    void startMac() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_.address()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((folder_.path() / "config").string()));
        env.insert("LSAN_OPTIONS",
                   QString::fromStdString("suppressions=" + (folder_.path() / "lsan.supp").string()));
        mac_.setProcessEnvironment(env);
        mac_.start(VELTO_APP_PROGRAM,
                   {"--state-dir", QString::fromStdString(state().string()), "--ready-file",
                    QString::fromStdString(ready().string()), "--print-log"});
        ASSERT_TRUE(mac_.waitForStarted(10000));
    }
    // It ends within 30 s in order: status 0, no fault, and its printed log's last line says why.
    void expectEndedForTheSession() {
        ASSERT_TRUE(mac_.waitForFinished(30000)) << "still running 30 s after its session bus went";
        const std::string errors = mac_.readAllStandardError().toStdString();
        const std::string log = mac_.readAllStandardOutput().toStdString();
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), 0) << errors;
        for (const char* fault : {"did not end in time", "did not answer", "Sanitizer", "runtime error"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
        const auto end = log.find_last_not_of('\n');
        ASSERT_NE(end, std::string::npos) << errors;
        const auto start = log.rfind('\n', end);
        const std::string last = log.substr(start == std::string::npos ? 0 : start + 1, end - start);
        // After its time stamp.
        EXPECT_NE(last.find("  session bus: the session bus went away ("), std::string::npos) << log;
        EXPECT_TRUE(last.ends_with(") - the session is ending, so Velto stops")) << log;
        EXPECT_FALSE(fs::exists(ready()));
    }

    fs::path state() const { return folder_.path() / "state"; }
    fs::path ready() const { return folder_.path() / "ready"; }

    test::ScopedTemporaryDirectory folder_;
    test::PrivateDBus bus_;
    QProcess mac_;
};

// A copy holds the state folder's lock and does not listen yet, as a first copy does while it starts on a
// busy machine; a later copy waits for it. The session ends meanwhile: the later copy does not wait on.
TEST_F(SessionEndWhileStartingTest, ACopyWaitingForAnotherStopsWhenTheSessionEnds) {
    const int lock = ::open((state() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(lock, "s", 1), 1);
    ASSERT_NO_FATAL_FAILURE(startMac());
    // Waiting, and still a while later.
    EXPECT_FALSE(test::spinUntil([&] { return mac_.state() == QProcess::NotRunning; }, 3000))
        << mac_.readAllStandardError().toStdString();
    ::kill(bus_.pid(), SIGKILL);
    expectEndedForTheSession();
    ::close(lock);
}

// The session ends once the copy owns its name on the bus, before it is ready.
TEST_F(SessionEndWhileStartingTest, ACopyStillStartingStopsInOrderWhenTheSessionEnds) {
    QDBusConnection watcher =
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "watcher");
    ASSERT_TRUE(watcher.isConnected());
    ASSERT_NO_FATAL_FAILURE(startMac());
    ASSERT_TRUE(test::spinUntil(
        [&] {
            return watcher.interface()->isServiceRegistered("com.velto.mac").value() ||
                   mac_.state() == QProcess::NotRunning;
        },
        test::kProgramStartMs));
    const bool wasReady = fs::exists(ready());
    QDBusConnection::disconnectFromBus("watcher");
    ::kill(bus_.pid(), SIGKILL);
    if (wasReady) GTEST_SKIP() << "it was ready before the bus went";
    expectEndedForTheSession();
}

} // namespace
} // namespace velto
