// What the user's own files hold is outside input to the real program: a pipe where a file belongs holds
// nothing up, and what cannot be read is said in the hub log it prints.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PlantedFiles.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"
#include "tests/support/StalledMount.h"

#include <QProcess>
#include <QSysInfo>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Xlib's macros break gtest's and Qt's headers, so Xlib comes last.
// clang-format off
#include "tests/VeltoMac/app/ProgramWindows.h"
// clang-format on

namespace velto {
namespace {

namespace fs = std::filesystem;

// Whether a window named `name` is on the test's display.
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

// Stops the program with SIGTERM, and expects it to end in order: status 0, not by the stop's deadline.
void expectStopInOrder(QProcess& program) {
    program.terminate();
    const bool ended = program.waitForFinished(30000);
    if (!ended) program.kill();
    program.waitForFinished(10000);
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_TRUE(ended) << errors;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), 0) << errors;
    EXPECT_EQ(errors.find("did not end in time"), std::string::npos) << errors;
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
        expectStopInOrder(program);
        log += program.readAllStandardOutput();
        EXPECT_EQ(log.count(c.said), 1) << "said once: " << log.toStdString();
    }
}

// What stands where the program reads the user's files on its GUI thread - the desktop's kdeglobals, its
// settings' schemas, profile and database while it starts, an icon theme's index
// while the settings window draws its tabs' symbols, the autostart entry while the General pane shows - is a
// pipe, a link to /dev/zero, or a file in a folder that stalls: the program comes up, its window answers, and
// a stop ends it in order (status 0, not by the stop's deadline).
TEST(UserFilesTest, WhatHoldsItsReaderInTheUsersFoldersHoldsNothingUp) {
    VELTO_REQUIRE_DISPLAY();
    const auto pipe = test::plantPipe;
    const auto zero = test::plantLinkToZeroes;
    struct Case {
        const char* name;
        std::function<fs::path(const test::UserFolders&)> where;
        std::function<void(const fs::path&)> plant;
        // The settings window's tab, or none.
        const char* tab;
        // Whether the file's folder stalls every open in it.
        bool stalls = false;
        // The variable that names the file to the program, if one does.
        const char* namedBy = nullptr;
    };
    const auto sparse = test::plantHugeFile;
    const auto kdeglobals = [](const test::UserFolders& user) { return user.config / "kdeglobals"; };
    const auto adwaita = [](const test::UserFolders& user) {
        return user.data / "icons/Adwaita/index.theme";
    };
    const auto hicolor = [](const test::UserFolders& user) {
        return user.data / "icons/hicolor/index.theme";
    };
    const auto autostart = [](const test::UserFolders& user) {
        return user.config / "autostart/velto.desktop";
    };
    const Case cases[] = {
        {"kdeglobals as a pipe", kdeglobals, pipe, nullptr},
        {"the desktop settings' database as a pipe",
         [](const test::UserFolders& user) { return user.config / "dconf/user"; }, pipe, nullptr},
        {"dconf's profile as a pipe",
         [](const test::UserFolders& user) { return user.runtime / "dconf/profile"; }, pipe, nullptr},
        {"the compiled settings schemas as a pipe",
         [](const test::UserFolders& user) { return user.data / "glib-2.0/schemas/gschemas.compiled"; }, pipe,
         nullptr},
        {"Adwaita's index.theme as a pipe", adwaita, pipe, "general"},
        {"hicolor's index.theme as a pipe", hicolor, pipe, "general"},
        {"hicolor's index.theme as a link to /dev/zero", hicolor, zero, "general"},
        {"the autostart entry as a pipe", autostart, pipe, "general"},
        {"the autostart entry as a link to /dev/zero", autostart, zero, "general"},
        {"Adwaita's index.theme in a folder that stalls", adwaita,
         [](const fs::path& path) {
             fs::create_directories(path.parent_path());
             std::ofstream(path) << "[Icon Theme]\nName=Adwaita\nInherits=hicolor\nDirectories=\n";
         },
         "general", true},
        // Read by Xlib and Qt while the application object is made, before the event loop runs.
        {"the X authority file as a pipe",
         [](const test::UserFolders& user) { return user.root / "Xauthority"; }, pipe, nullptr, false,
         "XAUTHORITY"},
        {"Qt's logging rules as a 2 GB file",
         [](const test::UserFolders& user) { return user.config / "QtProject/qtlogging.ini"; }, sparse,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        const test::UserFolders user(home.path());
        const fs::path path = c.where(user);
        c.plant(path);
        std::optional<test::StalledFolder> stalled;
        if (c.stalls) {
            stalled.emplace(path.parent_path());
            if (!stalled->isAvailable()) {
                std::fprintf(stderr, "[ skipped ] %s: fanotify needs CAP_SYS_ADMIN\n", c.name);
                continue;
            }
            stalled->stall();
        }
        QProcess program;
        const auto ready = user.root / "ready";
        QStringList arguments{"--print-log"};
        if (c.tab) arguments << "--open-settings" << c.tab;
        user.start(program, ready, arguments, [&](QProcessEnvironment& environment) {
            // LeakSanitizer stops every thread with ptrace at the exit, and a thread in an open that the
            // folder holds stops only once it is answered: the exit would wait for the folder. Without it,
            // the exit ends that thread as it ends the process.
            if (c.stalls)
                environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
            if (c.namedBy) environment.insert(c.namedBy, QString::fromStdString(path.string()));
        });
        EXPECT_TRUE(test::waitForReadyFile(program, ready));
        if (c.tab) {
            EXPECT_TRUE(
                test::spinUntil([&] { return windowShown("Velto Settings"); }, test::kProgramStartMs));
            // Its tabs' symbols drawn (or given up on), and the window still answers.
            test::spin(3000);
            EXPECT_TRUE(windowAnswers("Velto Settings", 20000));
        }
        if (stalled) EXPECT_GT(stalled->waiting(), 0u) << "the program never reached the folder that stalls";
        expectStopInOrder(program);
    }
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
TEST(UserFilesTest, TheDeckEditorAnswersWhileTheAppsFoldersStall) {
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

// Whether the pointer could be moved into the window named `name`: the window's cursor is then looked up.
bool pointerInto(const std::string& name) {
    Display* display = XOpenDisplay(test::appDisplay().c_str());
    if (!display) return false;
    const Window window = test::windowNamed(display, name);
    if (window) {
        XWarpPointer(display, None, window, 0, 0, 0, 0, 40, 40);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

// The files that libraries open by name in the user's folders, on the GUI thread, where no code of ours reads
// them: fontconfig's configuration, fonts and caches, Xlib's resource files, Xcursor's themes, and Qt's look
// for a Flatpak sandbox; and what the user's own files name for their library to open too (an #include in the
// resources, fontconfig's <include> and <dir>). A pipe, a link to /dev/zero or a 2 GB file where one would
// hold its library: the program comes up with its settings window, the window answers with the pointer over
// it, and a stop ends it in order. (Xcursor and Xlib read a link to /dev/zero as an empty or foreign file,
// and give up.)
TEST(UserFilesTest, WhatLibrariesOpenByNameInTheUsersFoldersHoldsNothingUp) {
    VELTO_REQUIRE_DISPLAY();
    using Plant = std::function<void(const fs::path&)>;
    const Plant pipe = test::plantPipe;
    const Plant zero = test::plantLinkToZeroes;
    const Plant sparse = test::plantHugeFile;
    // A cache file as fontconfig names it: the system's cache folder holds the same names.
    const auto fontCache = [] {
        for (const auto& entry : fs::directory_iterator("/var/cache/fontconfig"))
            if (entry.path().filename().string().find("-le64.cache-") != std::string::npos)
                return entry.path().filename().string();
        return std::string("0-le64.cache-8");
    }();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    struct Case {
        const char* name;
        // Where below the user's folders: the home folder, the configuration folder and the runtime folder.
        std::function<fs::path(const fs::path& home, const test::UserFolders&)> where;
        Plant plant;
        // Drawn with OpenGL, as on a user's desktop, rather than the tests' software renderer.
        bool openGL = false;
        // The user's file that names the planted path to its library, if one does: its path and text, given
        // the planted path.
        std::function<std::pair<fs::path, std::string>(const fs::path& home, const test::UserFolders&,
                                                       const fs::path& planted)>
            namedBy = {};
        // The environment variable that names the planted path to its library, if one does.
        const char* variable = nullptr;
    };
    // The user's files that name another for their library to open: Xlib's resources with an #include,
    // fontconfig's configuration with an <include> or a <dir> of fonts.
    const auto resourcesInclude = [](const fs::path& home, const test::UserFolders&,
                                     const fs::path& planted) {
        return std::pair{home / ".Xdefaults", "*background: gray\n#include \"" + planted.string() + "\"\n"};
    };
    const auto fontsInclude = [](const fs::path&, const test::UserFolders& user, const fs::path&) {
        return std::pair{
            user.config / "fontconfig/fonts.conf",
            std::string("<?xml version=\"1.0\"?>\n<fontconfig>\n"
                        "  <include ignore_missing=\"yes\">~/extra.conf</include>\n</fontconfig>\n")};
    };
    const auto fontsDir = [](const fs::path&, const test::UserFolders& user, const fs::path&) {
        return std::pair{
            user.config / "fontconfig/fonts.conf",
            std::string("<?xml version=\"1.0\"?>\n<fontconfig><dir>~/myfonts</dir></fontconfig>\n")};
    };
    const Case cases[] = {
        {"fontconfig's configuration as a pipe",
         [](const fs::path&, const test::UserFolders& user) { return user.config / "fontconfig/fonts.conf"; },
         pipe},
        {"fontconfig's configuration as a link to /dev/zero",
         [](const fs::path&, const test::UserFolders& user) { return user.config / "fontconfig/fonts.conf"; },
         zero},
        {"fontconfig's configuration as a 2 GB file",
         [](const fs::path&, const test::UserFolders& user) { return user.config / "fontconfig/fonts.conf"; },
         sparse},
        {"a file of fontconfig's conf.d as a pipe",
         [](const fs::path&, const test::UserFolders& user) {
             return user.config / "fontconfig/conf.d/50-mine.conf";
         },
         pipe},
        {"the old configuration in the home folder as a pipe",
         [](const fs::path& home, const test::UserFolders&) { return home / ".fonts.conf"; }, pipe},
        {"a font cache as a pipe",
         [&](const fs::path& home, const test::UserFolders&) {
             return home / ".cache/fontconfig" / fontCache;
         },
         pipe},
        {"an old font cache as a pipe",
         [&](const fs::path& home, const test::UserFolders&) { return home / ".fontconfig" / fontCache; },
         pipe},
        {"a font as a pipe",
         [](const fs::path&, const test::UserFolders& user) { return user.data / "fonts/mine.ttf"; }, pipe},
        {"a cursor theme's index as a pipe",
         [](const fs::path& home, const test::UserFolders&) { return home / ".icons/default/index.theme"; },
         pipe},
        {"a cursor of the inherited theme as a pipe",
         [](const fs::path& home, const test::UserFolders&) {
             return home / ".icons/Adwaita/cursors/left_ptr";
         },
         pipe},
        {"Xlib's resources as a pipe",
         [](const fs::path& home, const test::UserFolders&) { return home / ".Xdefaults"; }, pipe},
        {"Xlib's resources for this host as a pipe",
         [&](const fs::path& home, const test::UserFolders&) {
             return home / (".Xdefaults-" + std::string(host));
         },
         pipe},
        {"the GL driver's configuration as a pipe",
         [](const fs::path& home, const test::UserFolders&) { return home / ".drirc"; }, pipe, true},
        // Only looked at by Qt (whether it runs in a Flatpak sandbox), never opened.
        {"the sandbox's description as a pipe",
         [](const fs::path&, const test::UserFolders& user) { return user.runtime / "flatpak-info"; }, pipe},
        {"a pipe included by Xlib's resources",
         [](const fs::path& home, const test::UserFolders&) { return home / ".Xresources-colors"; }, pipe,
         false, resourcesInclude},
        {"a pipe included by fontconfig's configuration",
         [](const fs::path& home, const test::UserFolders&) { return home / "extra.conf"; }, pipe, false,
         fontsInclude},
        {"a link to /dev/zero included by fontconfig's configuration",
         [](const fs::path& home, const test::UserFolders&) { return home / "extra.conf"; }, zero, false,
         fontsInclude},
        {"a font as a pipe in a folder fontconfig's configuration names",
         [](const fs::path& home, const test::UserFolders&) { return home / "myfonts/mine.ttf"; }, pipe,
         false, fontsDir},
        {"the configuration fontconfig is told to start from, as a pipe",
         [](const fs::path& home, const test::UserFolders&) { return home / "my-fonts.conf"; },
         pipe,
         false,
         {},
         "FONTCONFIG_FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory root;
        const test::UserFolders user(root.path());
        const fs::path home = user.root / "home";
        fs::create_directories(home);
        c.plant(c.where(home, user));
        if (c.namedBy) {
            const auto [file, text] = c.namedBy(home, user, c.where(home, user));
            fs::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
        QProcess program;
        const auto ready = user.root / "ready";
        user.start(program, ready, {"--print-log", "--open-settings", "general"},
                   [&](QProcessEnvironment& environment) {
                       environment.insert("HOME", QString::fromStdString(home.string()));
                       environment.remove("XCURSOR_PATH");
                       environment.remove("XENVIRONMENT");
                       environment.remove("XDG_CACHE_HOME");
                       if (c.variable)
                           environment.insert(c.variable,
                                              QString::fromStdString(c.where(home, user).string()));
                       if (c.openGL) test::drawWithOpenGL(environment);
                   });
        EXPECT_TRUE(test::waitForReadyFile(program, ready));
        EXPECT_TRUE(test::spinUntil([&] { return windowShown("Velto Settings"); }, test::kProgramStartMs));
        EXPECT_TRUE(pointerInto("Velto Settings"));
        test::spin(3000);
        EXPECT_TRUE(windowAnswers("Velto Settings", 20000));
        expectStopInOrder(program);
    }
}

// dconf keeps its change marks in dconf/ of the runtime folder, made by name: with a link there to another
// user's folder, the desktop's settings are read as their defaults, and nothing is made in that folder.
TEST(UserFilesTest, ALinkWhereDconfMarksChangesLeadsNothingElsewhere) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    const fs::path theirs = user.root / "theirs";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0777);
    if (test::canActAsAnotherUser()) ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
    fs::create_directory_symlink(theirs, user.runtime / "dconf");
    QProcess program;
    const auto ready = user.root / "ready";
    user.start(program, ready, {"--print-log"});
    EXPECT_TRUE(test::waitForReadyFile(program, ready));
    expectStopInOrder(program);
    EXPECT_TRUE(program.readAllStandardOutput().contains("desktop settings: "));
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(theirs))
        found.push_back(entry.path().string());
    EXPECT_TRUE(found.empty()) << "made in the other user's folder: " << found.front();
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

// The caches of compiled GL shaders, drawn with OpenGL as on a user's desktop: Qt keeps its program binaries
// and the GL driver its shader cache by name in the user's cache folder, the driver reading its entries while
// the first frame waits. A link there into another user's folder, Velto's own cache folder as a pipe or such
// a link, or a warmed cache whose every file is then a pipe, a link to /dev/zero or a 2 GB file: the program
// comes up with its settings window, which answers, a stop ends it in order, the printed hub log says once
// what was not used, and nothing appears in the other user's folder. A good warm cache is kept as it is.
TEST(GraphicsCachesProgramTest, WhatStandsWhereShaderCachesAreKeptHoldsNothingUpAndGetsNothing) {
    VELTO_REQUIRE_DISPLAY();
    using Plant = std::function<void(const fs::path& cache, const fs::path& theirs)>;
    const auto linkToTheirs = [](const std::string& name) -> Plant {
        return [name](const fs::path& cache, const fs::path& theirs) {
            fs::create_directories(cache);
            fs::create_directory_symlink(theirs, cache / name);
        };
    };
    // Every file the first start left in the cache folder, each replaced by `plant`.
    const auto everyFile = [](std::function<void(const fs::path&)> plant) -> Plant {
        return [plant](const fs::path& cache, const fs::path&) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::recursive_directory_iterator(cache))
                if (entry.is_regular_file()) files.push_back(entry.path());
            ASSERT_FALSE(files.empty());
            for (const auto& file : files) {
                fs::remove(file);
                plant(file);
            }
        };
    };
    const char* afresh = "GL shaders are compiled afresh";
    const char* emptied = "the GL shader cache was emptied";
    struct Case {
        const char* name;
        // Warmed by one start before `plant`.
        bool warm;
        Plant plant;
        // In the printed hub log once; none: nothing is said about the caches.
        const char* said;
    };
    const Case cases[] = {
        {"the GL driver's cache as a link into another user's folder", false,
         linkToTheirs("mesa_shader_cache"), nullptr},
        {"Qt's program binary cache as a link into another user's folder", false,
         linkToTheirs("qtshadercache-" + QSysInfo::buildAbi().toStdString()), nullptr},
        {"the whole cache folder as a link into another user's folder", false,
         [](const fs::path& cache, const fs::path& theirs) { fs::create_directory_symlink(theirs, cache); },
         afresh},
        {"Velto's cache folder as a link into another user's folder", false, linkToTheirs("velto"), afresh},
        {"Velto's cache folder as a pipe", false,
         [](const fs::path& cache, const fs::path&) { test::plantPipe(cache / "velto"); }, afresh},
        {"a good warm cache", true, [](const fs::path&, const fs::path&) {}, nullptr},
        {"every cached file as a pipe", true, everyFile(test::plantPipe), emptied},
        {"every cached file as a link to /dev/zero", true, everyFile(test::plantLinkToZeroes), emptied},
        {"every cached file as a 2 GB file", true, everyFile(test::plantHugeFile), emptied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory root;
        const test::UserFolders user(root.path());
        const fs::path home = user.root / "home";
        const fs::path cache = home / ".cache";
        const fs::path theirs = user.root / "theirs";
        fs::create_directories(home);
        fs::create_directories(theirs);
        ::chmod(theirs.c_str(), 0777);
        if (test::canActAsAnotherUser()) ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
        const auto ready = user.root / "ready";
        QByteArray log;
        // Up with its settings window drawn and answering, then stopped in order.
        const auto run = [&] {
            QProcess program;
            fs::remove(ready);
            user.start(program, ready, {"--print-log", "--open-settings", "general"},
                       [&](QProcessEnvironment& environment) {
                           environment.insert("HOME", QString::fromStdString(home.string()));
                           environment.insert("XDG_CACHE_HOME", QString::fromStdString(cache.string()));
                           test::drawWithOpenGL(environment);
                       });
            EXPECT_TRUE(test::waitForReadyFile(program, ready));
            EXPECT_TRUE(
                test::spinUntil([&] { return windowShown("Velto Settings"); }, test::kProgramStartMs));
            test::spin(3000);
            EXPECT_TRUE(windowAnswers("Velto Settings", 20000));
            test::expectStopsInOrder(program, log);
        };
        // The cache's files by their inode: a cache kept is one whose files are all still there.
        const auto files = [&] {
            std::map<fs::path, ino_t> found;
            struct stat info {};
            if (fs::is_directory(cache))
                for (const auto& entry : fs::recursive_directory_iterator(cache))
                    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
                        found[entry.path()] = info.st_ino;
            return found;
        };
        if (c.warm) {
            run();
            log.clear();
        }
        c.plant(cache, theirs);
        const auto before = files();
        run();
        std::vector<std::string> made;
        for (const auto& entry : fs::recursive_directory_iterator(theirs))
            made.push_back(entry.path().string());
        EXPECT_TRUE(made.empty()) << "made in the other user's folder: " << made.front();
        const std::string printed = log.toStdString();
        if (c.said) {
            const auto at = printed.find(c.said);
            EXPECT_NE(at, std::string::npos) << printed;
            EXPECT_EQ(printed.find(c.said, at + 1), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed.find(afresh), std::string::npos) << printed;
            EXPECT_EQ(printed.find(emptied), std::string::npos) << printed;
        }
        if (c.warm && !c.said) {
            const auto after = files();
            for (const auto& [path, inode] : before) {
                const auto kept = after.find(path);
                EXPECT_TRUE(kept != after.end() && kept->second == inode) << "not kept: " << path;
            }
        }
    }
}

} // namespace
} // namespace velto
