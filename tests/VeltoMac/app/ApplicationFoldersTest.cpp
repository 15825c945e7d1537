// The program with links in the user's application folder that GIO would follow for good: it becomes ready
// with its settings open on the deck, and stops in order when asked.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;

// The resident memory of a process in megabytes; 0 once it is gone.
long residentMegabytes(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
    return 0;
}

TEST(ApplicationFoldersTest, LinksThatGoOnForGoodNeitherHangTheProgramNorKeepItFromStopping) {
    VELTO_REQUIRE_DISPLAY();
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> links;
    } cases[] = {
        {"two links that go round", {{"a", ".."}, {"b", "a"}}},
        {"a link to /", {{"root", "/"}}},
        {"a link to /proc", {{"proc", "/proc"}}},
    };
    for (const auto& c : cases) {
        test::ScopedTemporaryDirectory dir;
        const auto apps = dir.path() / "data/applications";
        fs::create_directories(apps);
        std::ofstream(apps / "org.velto.test.Probe.desktop")
            << "[Desktop Entry]\nType=Application\nName=Probe\nExec=true\n";
        for (const auto& [name, target] : c.links)
            fs::create_directory_symlink(target, apps / name);
        fs::permissions(dir.path(), fs::perms::owner_all);
        std::ofstream(dir.path() / "lsan.supp") << test::kQtLeakSuppressions;
        const auto ready = dir.path() / "ready";

        QProcess program;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LSAN_OPTIONS",
                           QString::fromStdString("suppressions=" + (dir.path() / "lsan.supp").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((dir.path() / "data").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((dir.path() / "config").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.path().string()));
        program.setProcessEnvironment(environment);
        program.start(VELTO_APP_PROGRAM,
                      {"--state-dir", QString::fromStdString((dir.path() / "state").string()), "--ready-file",
                       QString::fromStdString(ready.string()), "--open-settings", "deck"});
        ASSERT_TRUE(program.waitForStarted(10000)) << c.what;
        // A program caught in GIO's walk grows by tens of megabytes a second: the wait ends well before it
        // has taken the machine's memory.
        long megabytes = 0;
        test::spinUntil(
            [&] {
                megabytes = residentMegabytes(program.processId());
                return fs::exists(ready) || program.state() == QProcess::NotRunning || megabytes > 3000;
            },
            test::kProgramStartMs);
        EXPECT_TRUE(fs::exists(ready)) << c.what << ": never ready (" << megabytes << " MB)";
        // The pane's first looks at the installed apps and their icons run meanwhile.
        test::spin(3000);
        test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                             QString("application-folders-") + c.links.front().first);

        program.terminate();
        const bool stopped = test::spinUntil([&] { return program.state() == QProcess::NotRunning; }, 60000);
        EXPECT_TRUE(stopped) << c.what << ": still running after SIGTERM";
        if (!stopped) {
            program.kill();
            program.waitForFinished(10000);
            continue;
        }
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.what;
        EXPECT_EQ(program.exitCode(), 0) << c.what << ": " << program.readAllStandardError().toStdString();
    }
}

} // namespace
} // namespace velto
