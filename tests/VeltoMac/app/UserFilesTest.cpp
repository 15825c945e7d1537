// What the user's own files hold is outside input to the real program: a pipe where a file belongs holds
// nothing up, and what cannot be read is said in the hub log it prints.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Xlib's macros break gtest's and Qt's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace velto {
namespace {

namespace fs = std::filesystem;

// Whether a window named `name` is on the test's display.
bool windowShown(const std::string& name) {
    Display* display = XOpenDisplay(test::appDisplay().c_str());
    if (!display) return false;
    bool found = false;
    std::vector<Window> unlisted{DefaultRootWindow(display)};
    while (!unlisted.empty() && !found) {
        const Window window = unlisted.back();
        unlisted.pop_back();
        char* title = nullptr;
        if (XFetchName(display, window, &title) && title) {
            found = name == title;
            XFree(title);
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            unlisted.insert(unlisted.end(), children, children + count);
            if (children) XFree(children);
        }
    }
    XCloseDisplay(display);
    return found;
}

// A desktop entry of an installed app, with its icon at `icon`.
void installApp(const fs::path& applications, const std::string& name, const fs::path& icon) {
    fs::create_directories(applications);
    std::ofstream(applications / (name + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << name
                                                      << "\nExec=true\nIcon=" << icon.string() << "\n";
}

// A pipe where the user's files hold an app's entry, the default apps or an app's icon, with the deck editor
// open: the program comes up with the editor's window, says once in its printed hub log what it cannot read,
// and a stop ends it in order (status 0, not by the stop's deadline).
TEST(UserFilesTest, APipeInTheUsersFilesHoldsNothingUpWithTheDeckEditorOpen) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        std::function<void(const test::UserFolders&)> plant;
        const char* said;
    };
    const Case cases[] = {
        {"an entry in an applications folder",
         [](const test::UserFolders& user) {
             fs::create_directories(user.data / "applications");
             ::mkfifo((user.data / "applications" / "x.desktop").c_str(), 0600);
         },
         "GIO cannot index the installed applications: "},
        {"the default apps' list",
         [](const test::UserFolders& user) {
             fs::create_directories(user.config);
             ::mkfifo((user.config / "mimeapps.list").c_str(), 0600);
         },
         "GIO cannot index the installed applications: "},
        {"an app's icon",
         [](const test::UserFolders& user) {
             ::mkfifo((user.root / "icon.png").c_str(), 0600);
             installApp(user.data / "applications", "piped-icon", user.root / "icon.png");
         },
         "icons: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        const test::UserFolders user(home.path());
        c.plant(user);
        QProcess program;
        const auto ready = user.root / "ready";
        user.start(program, ready, {"--open-settings", "deck", "--print-log"});
        EXPECT_TRUE(test::waitForReadyFile(program, ready));
        EXPECT_TRUE(test::spinUntil([&] { return windowShown("Velto Settings"); }, test::kProgramStartMs));
        // The deck pane's apps and keys drawn, with what the user's files hold.
        QByteArray log;
        EXPECT_TRUE(test::spinUntil(
            [&] {
                log += program.readAllStandardOutput();
                return log.contains(c.said) && log.contains("is a pipe, not a file");
            },
            30000))
            << log.toStdString();
        program.terminate();
        const bool ended = program.waitForFinished(30000);
        if (!ended) program.kill();
        program.waitForFinished(10000);
        log += program.readAllStandardOutput();
        const std::string errors = program.readAllStandardError().toStdString();
        EXPECT_TRUE(ended) << errors;
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(program.exitCode(), 0) << errors;
        EXPECT_EQ(errors.find("did not end in time"), std::string::npos) << errors;
        EXPECT_EQ(log.count(c.said), 1) << "said once: " << log.toStdString();
    }
}

// The phone log with a second name (a backup that hard-links): a fresh file takes the phone's lines, and the
// printed hub log says so, not only the journal.
TEST(UserFilesTest, ThePhoneLogsSecondNameIsSaidInThePrintedHubLog) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    const fs::path folder = user.state / "velto";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(user.root / "backup") << "kept\n";
    ::chmod((user.root / "backup").c_str(), 0600);
    fs::create_hard_link(user.root / "backup", folder / "phone-stream.log");
    QProcess program;
    const auto ready = user.root / "ready";
    user.start(program, ready, {"--print-log"});
    EXPECT_TRUE(test::waitForReadyFile(program, ready));
    QByteArray log;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            log += program.readAllStandardOutput();
            return log.contains("phone-stream.log has a second name (a hard link) - that name is left as it "
                                "is; a fresh file takes the phone's lines");
        },
        30000))
        << log.toStdString();
    test::stop(program);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_EQ(test::readWholeFile(user.root / "backup"), "kept\n");
}

} // namespace
} // namespace velto
