// The real program and the real phone simulator: what the hub log says of a pairing code typed wrong, and
// where a state folder given on the command line keeps the phone's log.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMismatchLine =
    "pairing: a link failed its handshake - the code it was keyed with did not match the one shown";

// Has velto-phone pair with `code` against the program whose ready file gave `values`; its exit code and
// standard error.
std::pair<int, std::string> pairWith(std::map<std::string, std::string> values, const QString& code,
                                     const fs::path& keyFile) {
    QProcess phone;
    phone.start(VELTO_PHONE_PROGRAM,
                {"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                 "--desktop-id", QString::fromStdString(values["device-id"]), "--code", code, "--key-file",
                 QString::fromStdString(keyFile.string())});
    if (!phone.waitForFinished(60000)) {
        phone.kill();
        phone.waitForFinished();
        return {-1, "velto-phone did not end"};
    }
    return {phone.exitCode(), phone.readAllStandardError().toStdString()};
}

// A wrong code keys the phone's link with a key the listener does not hold, so the link fails its handshake
// before any pairing request: while the window is open the hub log says the code did not match, and the code
// shown still pairs. With no window open, such a link is not taken for a code. A state folder given keeps
// the phone's log too, not the user's own state folder.
TEST(PairingCodeMismatchTest, AWrongCodeIsLoggedAsOneThatDidNotMatch) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    const fs::path ready = user.root / "ready", code = user.root / "code", stateDir = user.root / "given";
    const QStringList given{"--print-log", "--state-dir", QString::fromStdString(stateDir.string()),
                            "--pairing-code-file", QString::fromStdString(code.string())};
    {
        QByteArray log;
        QProcess program;
        user.start(program, ready, given);
        ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
        // Not a code: no window is open.
        const auto [status, err] = pairWith(
            test::readyValues(ready), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000",
            user.root / "stranger.key");
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("unknownPeer"), std::string::npos) << err;
        EXPECT_TRUE(fs::exists(stateDir / "phone-stream.log"));
        EXPECT_FALSE(fs::exists(user.state / "velto" / "phone-stream.log"));
        test::expectStopsInOrder(program, log);
        EXPECT_FALSE(log.contains("did not match")) << log.toStdString();
    }
    fs::remove(ready);
    QByteArray log;
    QProcess program;
    user.start(program, ready, QStringList{"--open-pairing-window"} + given);
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    ASSERT_TRUE(test::spinUntil([&] { return fs::exists(code) && fs::file_size(code) > 0; }, 30000));
    const auto values = test::readyValues(ready);
    const QString shown = QString::fromStdString(test::readWholeFile(code)).trimmed();
    QString wrong = shown;
    wrong[0] = shown[0] == '0' ? '1' : '0';
    const auto [status, err] = pairWith(values, wrong, user.root / "wrong.key");
    EXPECT_EQ(status, 1) << err;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            log += program.readAllStandardOutput();
            return log.contains(kMismatchLine);
        },
        30000))
        << log.toStdString();
    // The code shown still works.
    const auto [paired, pairErr] = pairWith(values, shown, user.root / "phone.key");
    EXPECT_EQ(paired, 0) << pairErr;
    test::expectStopsInOrder(program, log);
}

} // namespace
} // namespace velto
