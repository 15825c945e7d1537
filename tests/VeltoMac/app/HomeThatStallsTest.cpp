// The real program with folders of the user's home on a mount that stops answering, as a network home does:
// a stat there, a listing, an open wait until the mount answers again. What Velto looks at there on its GUI
// thread - the installed apps' entries and icons the deck editor shows - holds the window no longer than
// the reader of the user's files waits.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledMount.h"

#include <QProcess>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

// Xlib's macros break gtest's and Qt's headers, so Xlib comes last.
// clang-format off
#include "tests/VeltoMac/app/ProgramWindows.h"
// clang-format on

namespace velto {
namespace {

namespace fs = std::filesystem;

bool windowShown(const std::string& name) {
    Display* display = XOpenDisplay(test::appDisplay().c_str());
    if (!display) return false;
    const bool found = test::windowNamed(display, name) != 0;
    XCloseDisplay(display);
    return found;
}

// Whether the program that shows the window `name` answers a window manager's ping within `ms`.
bool windowAnswers(const std::string& name, int ms) {
    Display* display = XOpenDisplay(test::appDisplay().c_str());
    if (!display) return false;
    const Window window = test::windowNamed(display, name);
    const bool answered = window && test::answersPing(display, window, ms);
    XCloseDisplay(display);
    return answered;
}

// The user's folders with no leaks looked for at the exit: LeakSanitizer stops every thread with ptrace
// first, and one held by the mount stops only once it answers.
void startHeld(const test::UserFolders& user, QProcess& program, const fs::path& ready,
               const QStringList& arguments) {
    user.start(program, ready, arguments, [](QProcessEnvironment& environment) {
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    });
}

// The deck's keys are installed apps whose entries and icons are in the user's data folder, on a mount that
// stalls once the program is up. The deck editor opened then (by a second copy, as a user opens it) draws
// their keys on the GUI thread: the window goes on answering while the mount holds, and a stop ends the
// program in order once it answers again.
TEST(HomeThatStallsTest, TheDeckEditorAnswersWhileTheAppsFoldersStall) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    const fs::path apps = user.root / "apps", icons = user.root / "icons";
    fs::create_directories(icons / "hicolor/scalable/apps");
    std::ofstream(icons / "hicolor/index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n"
                                                    "[scalable/apps]\nSize=48\nMinSize=1\nMaxSize=512\n"
                                                    "Type=Scalable\n";
    std::string entries;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "org.example.Held" + std::to_string(i);
        fs::create_directories(apps);
        std::ofstream(apps / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nExec=true\nName=Held " << i << "\nIcon=" << id << "\n";
        std::ofstream(icons / ("hicolor/scalable/apps/" + id + ".svg"))
            << "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16'/>"
               "</svg>";
        entries += std::string(i ? "," : "") + "{\"slot\":" + std::to_string(i) + ",\"path\":\"" +
                   (user.data / "applications" / (id + ".desktop")).string() + "\",\"bundleID\":\"" + id +
                   "\"}";
    }
    fs::create_directories(user.config / "velto");
    fs::permissions(user.config / "velto", fs::perms::owner_all);
    std::ofstream(user.config / "velto/com.velto.mac.json")
        << "{\"com.velto.mac.deckLayout\":{\"source\":\"custom\",\"entries\":[" << entries
        << "],\"pageCount\":1}}\n";
    test::StalledMount appsMount(apps, user.data / "applications"), iconsMount(icons, user.data / "icons");
    if (!appsMount.isAvailable() || !iconsMount.isAvailable())
        GTEST_SKIP() << "no FUSE mount can be made here";

    QProcess program;
    startHeld(user, program, user.root / "ready", {"--open-settings", "general", "--print-log"});
    ASSERT_TRUE(test::waitForReadyFile(program, user.root / "ready"));
    ASSERT_TRUE(test::spinUntil([&] { return windowShown("Velto Settings"); }, test::kProgramStartMs));

    appsMount.stall();
    iconsMount.stall();
    QProcess second;
    startHeld(user, second, user.root / "second-ready", {"--open-settings", "deck"});
    EXPECT_TRUE(test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 60000));
    test::stop(second);
    // The deck pane drawn (or given up on), and the window still answers.
    test::spin(3000);
    EXPECT_TRUE(windowAnswers("Velto Settings", 20000)) << "the window waited on the folders";
    EXPECT_GT(appsMount.waiting() + iconsMount.waiting(), 0u) << "nothing reached the folders that stall";
    appsMount.release();
    iconsMount.release();
    QByteArray log;
    test::expectStopsInOrder(program, log);
}

} // namespace
} // namespace velto
