// What libraries read by name while the application object is made is looked at first: one that would hold
// the start or fill memory is kept from its library, and said; one that can be read is left to it.

#include "VeltoMac/app/LibraryFiles.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoMac/settings/LoginItem.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PlantedFiles.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <fontconfig/fontconfig.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
// clang-format on

namespace velto {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

TEST(LibraryFilesTest, AFileALibraryWouldHangOnIsKeptFromIt) {
    using Plant = std::function<void(const fs::path&)>;
    const Plant pipe = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const Plant zeroes = [](const fs::path& at) { fs::create_symlink("/dev/zero", at); };
    const Plant sparse = [](const fs::path& at) {
        std::ofstream(at).close();
        fs::resize_file(at, 2ull << 30);
    };
    const Plant small = [](const fs::path& at) { std::ofstream(at) << "[Rules]\n*.debug=false\n"; };
    const Plant nothing = [](const fs::path&) {};
    struct Case {
        const char* name;
        Plant plant;
        bool kept;
    };
    const Case cases[] = {
        {"a pipe", pipe, true},
        {"a link to /dev/zero", zeroes, true},
        {"a 2 GB sparse file", sparse, true},
        {"a small file", small, false},
        {"nothing", nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        fs::create_directories(home.path() / ".config" / "QtProject");
        c.plant(home.path() / ".Xauthority");
        c.plant(home.path() / ".config" / "QtProject" / "qtlogging.ini");
        test::ScopedEnv homeVariable("HOME", home.path().string());
        test::ScopedEnv authority("XAUTHORITY", std::nullopt);
        test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        {
            const LibraryFiles files;
            EXPECT_EQ(env("XAUTHORITY"), c.kept ? "/dev/null" : "(unset)");
            EXPECT_EQ(env("XDG_CONFIG_HOME") != "(unset)", c.kept);
            ASSERT_EQ(files.said().size(), c.kept ? 2u : 0u);
            if (c.kept) {
                EXPECT_NE(files.said()[0].find((home.path() / ".Xauthority").string()), std::string::npos);
                EXPECT_NE(files.said()[1].find("qtlogging.ini"), std::string::npos);
            }
        }
        EXPECT_EQ(ProcessEnvironment::userValue("XDG_CONFIG_HOME"), std::nullopt) << "the user's stays known";
        ProcessEnvironment::restoreForThisProcess("XDG_CONFIG_HOME");
        EXPECT_EQ(env("XAUTHORITY"), c.kept ? "/dev/null" : "(unset)")
            << "the authority stays kept from Xlib";
    }
}

// What a desktop session has Qt read: kdeglobals for its KDE theme in a Plasma session (in the configuration
// folder, or one of XDG_CONFIG_DIRS in the user's folders), the IBus daemon's address file with an input
// method, the compose file (and what it includes) once a key is typed in a text field. One that would hold Qt
// is kept from it, and said; only what the session has Qt read is looked at.
TEST(LibraryFilesTest, WhatADesktopSessionHasQtReadIsKeptFromItWhenItWouldHoldIt) {
    std::string machine;
    for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"})
        if (machine.empty()) std::getline(std::ifstream(file), machine);
    struct Case {
        const char* name;
        // Below the home folder.
        std::string where;
        std::map<std::string, std::string> environment;
        // The variable changed while the object lives, and what it says then ("" for the compose file).
        const char* changed;
        std::string duringMatches;
        bool said;
        // Below the home folder: a compose file that includes the planted one.
        const char* including = nullptr;
    };
    const std::map<std::string, std::string> plasma{{"XDG_CURRENT_DESKTOP", "KDE"}};
    const Case cases[] = {
        {"kdeglobals in a Plasma session", ".config/kdeglobals", plasma, "XDG_CONFIG_HOME", "/dev/null/velto",
         true},
        {"kdeglobals with no desktop named", ".config/kdeglobals", {}, "XDG_CONFIG_HOME", "", false},
        {"kdeglobals of the session's defaults",
         ".config/kdedefaults/kdeglobals",
         {{"XDG_CURRENT_DESKTOP", "ubuntu:KDE"}, {"XDG_CONFIG_DIRS", "HOME/.config/kdedefaults:/etc/xdg"}},
         "XDG_CONFIG_DIRS",
         "/etc/xdg",
         true},
        {"the IBus address file",
         ".config/ibus/bus/" + machine + "-unix-7",
         {{"QT_IM_MODULE", "ibus"}, {"DISPLAY", ":7.0"}},
         "IBUS_ADDRESS_FILE",
         "/dev/null",
         true},
        {"the IBus address file with no input method",
         ".config/ibus/bus/" + machine + "-unix-7",
         {{"DISPLAY", ":7.0"}},
         "IBUS_ADDRESS_FILE",
         "",
         false},
        {"the compose file", ".XCompose", {}, "XCOMPOSEFILE", "/proc/self/fd/", true},
        {"the compose file in the configuration folder",
         ".config/XCompose",
         {},
         "XCOMPOSEFILE",
         "/proc/self/fd/",
         true},
        {"a file the compose file includes",
         ".XCompose.local",
         {},
         "XCOMPOSEFILE",
         "/proc/self/fd/",
         true,
         ".config/XCompose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (machine.size() != 32 && std::string(c.name).find("IBus") != std::string::npos) continue;
        test::ScopedTemporaryDirectory home;
        test::plantPipe(home.path() / c.where);
        if (c.including) {
            fs::create_directories((home.path() / c.including).parent_path());
            std::ofstream(home.path() / c.including)
                << "include \"%L\"\n<Multi_key> <a> <a> : \"x\"\ninclude \"%H/" << c.where << "\"\n";
        }
        std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
        for (const char* name :
             {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "QT_IM_MODULE",
              "IBUS_ADDRESS_FILE", "XCOMPOSEFILE", "DISPLAY", "WAYLAND_DISPLAY"})
            scoped.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
        scoped.push_back(std::make_unique<test::ScopedEnv>("HOME", home.path().string()));
        for (auto [name, value] : c.environment) {
            if (const auto at = value.find("HOME"); at != std::string::npos)
                value.replace(at, 4, home.path().string());
            scoped.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value));
        }
        const std::string before = env(c.changed);
        {
            const LibraryFiles files;
            if (c.said) {
                EXPECT_NE(env(c.changed).find(c.duringMatches), std::string::npos) << env(c.changed);
                if (std::string(c.changed) == "XCOMPOSEFILE") {
                    std::string text;
                    std::getline(std::ifstream(env(c.changed)), text);
                    EXPECT_EQ(text, "include \"%L\"") << "the system's sequences, for the locale";
                }
            } else {
                EXPECT_EQ(env(c.changed), before);
            }
            const auto said =
                std::count_if(files.said().begin(), files.said().end(), [&](const std::string& line) {
                    return line.find((home.path() / c.where).string()) != std::string::npos;
                });
            EXPECT_EQ(said, c.said ? 1 : 0) << ::testing::PrintToString(files.said());
        }
        if (std::string(c.changed).starts_with("XDG_CONFIG"))
            EXPECT_EQ(ProcessEnvironment::userValue(c.changed).value_or("(unset)"), before)
                << "the user's configuration folders stay known";
        for (const char* name : {"IBUS_ADDRESS_FILE", "XCOMPOSEFILE", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            ProcessEnvironment::restoreForThisProcess(name);
        // Last set, first put back: a name set twice ends as it was before the case.
        while (!scoped.empty())
            scoped.pop_back();
    }
}

// The files named by the environment are the ones looked at, and a configuration folder named stays known as
// the user's.
TEST(LibraryFilesTest, TheFilesTheEnvironmentNamesAreTheOnesLookedAt) {
    test::ScopedTemporaryDirectory root;
    const fs::path authorityFile = root.path() / "cookie";
    ASSERT_EQ(::mkfifo(authorityFile.c_str(), 0600), 0);
    fs::create_directories(root.path() / "conf" / "QtProject");
    ASSERT_EQ(::mkfifo((root.path() / "conf" / "QtProject" / "qtlogging.ini").c_str(), 0600), 0);
    test::ScopedEnv home("HOME", (root.path() / "home").string());
    test::ScopedEnv authority("XAUTHORITY", authorityFile.string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "conf").string());
    {
        const LibraryFiles files;
        EXPECT_EQ(env("XAUTHORITY"), "/dev/null");
        EXPECT_NE(env("XDG_CONFIG_HOME"), (root.path() / "conf").string());
    }
    EXPECT_EQ(ProcessEnvironment::userValue("XDG_CONFIG_HOME"), (root.path() / "conf").string());
    ProcessEnvironment::restoreForThisProcess("XDG_CONFIG_HOME");
}

// With the configuration folder replaced for Qt (for the whole run: putting it back once Qt's threads run
// would race their reads of the environment), what Velto reads and writes there, and what GLib's users read
// (GSettings' database, the portal's and GIO's files), is still the user's.
TEST(LibraryFilesTest, VeltoAndGLibKeepToTheUsersConfigurationFolderWhileQtIsKeptFromIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* planted;
        std::optional<std::string> desktop;
    };
    const Case cases[] = {
        {"Qt's logging rules", "QtProject/qtlogging.ini", std::nullopt},
        {"kdeglobals in a Plasma session", "kdeglobals", "KDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory root;
        const fs::path config = root.path() / "config";
        test::plantPipe(config / c.planted);
        std::ofstream(config / "kglobalshortcutsrc")
            << "[kwin]\nSwitch to Desktop 2=Meta+F2,none,Desktop 2\n";
        test::ScopedEnv home("HOME", (root.path() / "home").string());
        test::ScopedEnv configHome("XDG_CONFIG_HOME", config.string());
        test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
        // In a process of its own, so that GLib's first look at the folders is the one made there.
        const auto keptToTheUsers = [&] {
            const LibraryFiles files;
            int wrong = 0;
            const auto expect = [&](const char* what, const fs::path& seen, const fs::path& expected) {
                if (seen == expected) return;
                fprintf(stderr, "%s: %s, not %s\n", what, seen.c_str(), expected.c_str());
                ++wrong;
            };
            if (env("XDG_CONFIG_HOME") == config.string()) fprintf(stderr, "nothing was replaced\n"), ++wrong;
            expect("the settings", JsonFileUserDefaults::defaultDirectory(), config / "velto");
            expect("the autostart entry", XdgAutostartLoginItem::defaultDirectory(), config / "autostart");
            expect("GLib's folder", g_get_user_config_dir(), config);
            const auto shortcut = KdeGlobalShortcutsReader()("kwin", "Switch to Desktop 2");
            expect("KDE's shortcuts", shortcut && !shortcut->empty() ? shortcut->front() : "(none)",
                   "Meta+F2");
            std::fflush(stderr);
            std::_Exit(wrong);
        };
        EXPECT_EXIT(keptToTheUsers(), ::testing::ExitedWithCode(0), "");
    }
}

// The real program in a Plasma session whose kdeglobals would hold Qt: its settings and identity still go to
// the user's configuration folder, and a stop ends it in order.
TEST(LibraryFilesTest, TheProgramKeepsItsSettingsInTheUsersFolderWhileQtIsKeptFromIt) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory root;
    const test::UserFolders user(root.path());
    test::plantPipe(user.config / "kdeglobals");
    QProcess program;
    const auto ready = user.root / "ready";
    user.start(program, ready, {"--print-log"}, [&](QProcessEnvironment& environment) {
        environment.insert("HOME", QString::fromStdString((user.root / "home").string()));
        environment.insert("XDG_CURRENT_DESKTOP", "KDE");
    });
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    QByteArray log;
    test::expectStopsInOrder(program, log);
    EXPECT_TRUE(log.contains("kdeglobals: it is a pipe")) << log.toStdString();
    for (const char* file : {"velto/com.velto.mac.json", "velto/device-id"})
        EXPECT_TRUE(fs::is_regular_file(user.config / file)) << file;
}

// Whether fontconfig was told to leave the user's files alone; it is told to read them again after.
bool fontsFromTheSystemOnly() {
    return FcConfigEnableHome(FcTrue) == FcFalse;
}

using Plant = std::function<void(const fs::path&)>;
using test::plantPipe;

// What fontconfig and Xcursor would open in the user's folders, with a pipe, a link to /dev/zero or a file
// too large somewhere in it: fontconfig takes the system's configuration only, a cursor folder leaves
// Xcursor's path and nothing else does; each is said once, with the file that was found.
TEST(LibraryFilesTest, FontsAndCursorsAreKeptFromWhatWouldHoldThem) {
    const Plant zeroes = test::plantLinkToZeroes;
    const Plant sparse = test::plantHugeFile;
    const Plant config = [](const fs::path& at) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << "<fontconfig></fontconfig>\n";
    };
    struct Case {
        const char* name;
        // Below the home folder.
        const char* where;
        Plant plant;
        bool systemFonts;
        // XCURSOR_PATH as the program starts, and as it is after (none: unset).
        std::optional<std::string> cursorPath;
        std::optional<std::string> cursorPathAfter;
    };
    const Case cases[] = {
        {"fontconfig's configuration as a pipe", ".config/fontconfig/fonts.conf", plantPipe, true},
        {"a configuration in conf.d as a link to /dev/zero", ".config/fontconfig/conf.d/10-x.conf", zeroes,
         true},
        {"a 2 GB configuration", ".fonts.conf", sparse, true},
        {"a good configuration", ".config/fontconfig/fonts.conf", config, false},
        {"a font deep in the fonts folder as a pipe", ".local/share/fonts/a/b/c/x.ttf", plantPipe, true},
        {"a cache as a link to /dev/zero", ".cache/fontconfig/0-le64.cache-8", zeroes, true},
        {"an old cache as a pipe", ".fontconfig/0-le64.cache-8", plantPipe, true},
        {"a cursor as a pipe", ".icons/Adwaita/cursors/left_ptr", plantPipe, false, std::nullopt,
         "/usr/share/icons:/usr/share/pixmaps"},
        {"a theme's index as a link to /dev/zero, the path set", ".icons/default/index.theme", zeroes, false,
         "/opt/c:~/.icons:HOME/.local/share/icons", "/opt/c:HOME/.local/share/icons"},
        {"a cursor theme's index on a path of another folder", ".icons/default/index.theme", zeroes, false,
         "/usr/share/icons", "/usr/share/icons"},
        {"an icon of an icon theme, which Xcursor never opens", ".icons/Adwaita/48x48/x.png", plantPipe,
         false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        c.plant(home.path() / c.where);
        const auto withHome = [&](std::optional<std::string> path) {
            if (path && path->find("HOME") != std::string::npos)
                path->replace(path->find("HOME"), 4, home.path().string());
            return path;
        };
        test::ScopedEnv homeVariable("HOME", home.path().string());
        test::ScopedEnv authority("XAUTHORITY", std::nullopt);
        test::ScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);
        test::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
        test::ScopedEnv cacheHome("XDG_CACHE_HOME", std::nullopt);
        test::ScopedEnv cursorPath("XCURSOR_PATH", withHome(c.cursorPath));
        const LibraryFiles files;
        EXPECT_EQ(fontsFromTheSystemOnly(), c.systemFonts);
        EXPECT_EQ(env("XCURSOR_PATH"), withHome(c.cursorPathAfter).value_or("(unset)"));
        const bool kept = c.systemFonts || c.cursorPathAfter != c.cursorPath;
        ASSERT_EQ(files.said().size(), kept ? 1u : 0u);
        if (kept) {
            EXPECT_NE(files.said()[0].find((home.path() / c.where).string()), std::string::npos)
                << files.said()[0];
            EXPECT_NE(files.said()[0].find(c.systemFonts
                                               ? "fonts are taken from the system's configuration only"
                                               : "no cursors are taken from"),
                      std::string::npos)
                << files.said()[0];
        }
    }
}

// What the user's fontconfig configuration names in the user's folders - files it includes (and what they
// name in turn), font folders and cache folders, by each prefix - is looked over as the files fontconfig
// reads by default are; what a comment, CDATA or an attribute holds is not taken for an element, and what is
// named outside the user's folders is left to fontconfig.
TEST(LibraryFilesTest, WhatTheUsersFontConfigurationNamesIsLookedOver) {
    const Plant zeroes = test::plantLinkToZeroes;
    const auto write = [](const fs::path& at, const std::string& text) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << text;
    };
    const auto conf = [](const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
               "\"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n" +
               body + "\n</fontconfig>\n";
    };
    test::ScopedTemporaryDirectory elsewhere;
    struct Case {
        const char* name;
        // fonts.conf in the configuration folder, HOME and ELSEWHERE spelling the folders.
        std::string fontsConf;
        // What is planted, below the home folder (or ELSEWHERE), and how.
        const char* where;
        Plant plant;
        bool systemFonts;
        // Another configuration file of the user's, below the home folder, and its text.
        const char* other = nullptr;
        std::string otherText = {};
        // XDG_DATA_DIRS (none: unset).
        const char* dataDirs = nullptr;
        // FONTCONFIG_FILE and FONTCONFIG_PATH, the configuration fontconfig starts from (none: unset).
        const char* fontconfigFile = nullptr;
        const char* fontconfigPath = nullptr;
    };
    const Case cases[] = {
        {"an include from the home folder, a pipe",
         conf("<include ignore_missing=\"yes\">~/extra.conf</include>"), "extra.conf", plantPipe, true},
        {"an include by its whole path, a link to /dev/zero", conf("<include>HOME/extra.conf</include>"),
         "extra.conf", zeroes, true},
        {"an include from the configuration folder",
         conf("<include prefix=\"xdg\">fontconfig/more.conf</include>"), ".config/fontconfig/more.conf",
         plantPipe, true},
        {"a folder of configurations whose file names a font folder", conf("<include>~/confs</include>"),
         "myfonts/x.ttf", plantPipe, true, "confs/10-mine.conf", conf("<dir>~/myfonts</dir>")},
        {"a file of an included folder that fontconfig does not read", conf("<include>~/confs</include>"),
         "myfonts/x.ttf", plantPipe, false, "confs/mine.conf.bak", conf("<dir>~/myfonts</dir>")},
        {"a font folder from the home folder", conf("<dir>~/myfonts</dir>"), "myfonts/a/x.ttf", plantPipe,
         true},
        {"a folder both included and named for fonts", conf("<include>~/stuff</include><dir>~/stuff</dir>"),
         "stuff/a/b/x.ttf", plantPipe, true},
        {"a font folder beside the configuration", conf("<dir prefix=\"relative\">fonts</dir>"),
         ".config/fontconfig/fonts/x.ttf", plantPipe, true},
        {"a font folder in the data folder", conf("<dir prefix=\"xdg\">other</dir>"),
         ".local/share/other/x.ttf", plantPipe, true},
        {"a font folder of a data folder on the system's path, in the home folder",
         conf(""),
         "flatpak/exports/share/fonts/x.ttf",
         plantPipe,
         true,
         nullptr,
         {},
         "HOME/flatpak/exports/share:/usr/share"},
        {"a remapped font folder", conf("<remap-dir as-path=\"/fonts\">~/myfonts</remap-dir>"),
         "myfonts/x.ttf", plantPipe, true},
        {"a cache folder in the cache folder", conf("<cachedir prefix=\"xdg\">fontconfig2</cachedir>"),
         ".cache/fontconfig2/x-le64.cache-8", zeroes, true},
        {"a cache folder from the home folder", conf("<cachedir>~/.fc</cachedir>"), ".fc/x-le64.cache-8",
         plantPipe, true},
        {"the path spelled with a character reference and CDATA",
         conf("<dir>&#126;/my<![CDATA[fonts]]></dir>"), "myfonts/x.ttf", plantPipe, true},
        {"an entity the document type declares",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig [ <!ENTITY mine \"~/myfonts\"> ]>\n"
         "<fontconfig><dir>&mine;</dir></fontconfig>\n",
         "myfonts/x.ttf", plantPipe, true},
        {"the prefix in single quotes after an attribute holding '>'",
         conf("<dir salt='a>b' prefix='xdg'>mine</dir>"), ".local/share/mine/x.ttf", plantPipe, true},
        {"a folder named in a comment", conf("<!-- <dir>~/myfonts</dir> -->"), "myfonts/x.ttf", plantPipe,
         false},
        {"a folder named in CDATA", conf("<description><![CDATA[<dir>~/myfonts</dir>]]></description>"),
         "myfonts/x.ttf", plantPipe, false},
        {"an element written as text",
         conf("<alias><family>&lt;dir&gt;~/myfonts&lt;/dir&gt;</family></alias>"), "myfonts/x.ttf", plantPipe,
         false},
        {"a font folder outside the user's folders", conf("<dir>ELSEWHERE/myfonts</dir>"),
         "ELSEWHERE/myfonts/x.ttf", plantPipe, false},
        {"a configuration that includes itself", conf("<include>~/.config/fontconfig/fonts.conf</include>"),
         "nothing", [](const fs::path&) {}, false},
        {"two that include each other, the second naming a pipe", conf("<include>~/a.conf</include>"),
         "myfonts/x.ttf", plantPipe, true, "a.conf",
         conf("<include>~/.config/fontconfig/fonts.conf</include><dir>~/myfonts</dir>")},
        {"the configuration the environment starts from, a pipe",
         conf(""),
         "my.conf",
         plantPipe,
         true,
         nullptr,
         {},
         nullptr,
         "HOME/my.conf"},
        {"the configuration the environment starts from, from the home folder, naming a font folder",
         conf(""), "myfonts/x.ttf", plantPipe, true, "my.conf", conf("<dir>~/myfonts</dir>"), nullptr,
         "~/my.conf"},
        {"fonts.conf in a configuration folder the environment names, a link to /dev/zero",
         conf(""),
         "fc/fonts.conf",
         zeroes,
         true,
         nullptr,
         {},
         nullptr,
         nullptr,
         "HOME/fc"},
        {"a configuration the environment starts from outside the user's folders",
         conf(""),
         "ELSEWHERE/fonts.conf",
         plantPipe,
         false,
         nullptr,
         {},
         nullptr,
         "fonts.conf",
         "ELSEWHERE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        const auto spelled = [&](std::string text) {
            for (const auto& [word, path] : {std::pair{std::string("HOME"), home.path()},
                                             std::pair{std::string("ELSEWHERE"), elsewhere.path()}})
                for (std::size_t at; (at = text.find(word)) != std::string::npos;)
                    text.replace(at, word.size(), path.string());
            return text;
        };
        const fs::path planted = std::string_view(c.where).starts_with("ELSEWHERE")
                                     ? fs::path(spelled(c.where))
                                     : home.path() / c.where;
        fs::create_directories(planted.parent_path());
        c.plant(planted);
        write(home.path() / ".config/fontconfig/fonts.conf", spelled(c.fontsConf));
        if (c.other) write(home.path() / c.other, spelled(c.otherText));
        test::ScopedEnv homeVariable("HOME", home.path().string());
        test::ScopedEnv authority("XAUTHORITY", std::nullopt);
        test::ScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);
        test::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
        test::ScopedEnv cacheHome("XDG_CACHE_HOME", std::nullopt);
        test::ScopedEnv cursorPath("XCURSOR_PATH", std::nullopt);
        test::ScopedEnv dataDirs("XDG_DATA_DIRS",
                                 c.dataDirs ? std::optional(spelled(c.dataDirs)) : std::nullopt);
        test::ScopedEnv fontconfigFile(
            "FONTCONFIG_FILE", c.fontconfigFile ? std::optional(spelled(c.fontconfigFile)) : std::nullopt);
        test::ScopedEnv fontconfigPath(
            "FONTCONFIG_PATH", c.fontconfigPath ? std::optional(spelled(c.fontconfigPath)) : std::nullopt);
        const LibraryFiles files;
        EXPECT_EQ(fontsFromTheSystemOnly(), c.systemFonts);
        // fontconfig starts from the system's configuration once the one the environment names is not used.
        if (c.fontconfigFile || c.fontconfigPath)
            EXPECT_EQ(std::getenv("FONTCONFIG_FILE") || std::getenv("FONTCONFIG_PATH"), !c.systemFonts);
        EXPECT_EQ(files.said().size(), c.systemFonts ? 1u : 0u);
        if (c.systemFonts && !files.said().empty())
            EXPECT_NE(files.said()[0].find(planted.string() + ": it "), std::string::npos) << files.said()[0];
    }
}

// The #include lines of Xlib's resource files are followed as Xlib follows them - a name from the including
// file's folder, nested, in its place among the lines around it - but each file is read within bounds: one
// that would hold Xlib is left out and said once, a file that includes itself ends, and what only looks like
// an include (in a comment, in a value that goes on past its line) is not one.
TEST(LibraryFilesTest, ResourceIncludesAreFollowedAsXlibFollowsThem) {
    struct Case {
        const char* name;
        // ~/.Xdefaults and the server's string (none: it holds no resources); HOME spells the home folder.
        std::string xdefaults;
        std::optional<std::string> server;
        // Files below the home folder, by their text, or "PIPE" or "ZERO" for a pipe or a link to /dev/zero.
        std::vector<std::pair<std::string, std::string>> files;
        // velto.color as Xrm gives it (none: not set), and what is said, in order.
        std::optional<std::string> color;
        std::vector<std::string> said = {};
    };
    const auto pipeSaid = "HOME/pipe: it is a pipe, not a file - Xlib's resources are taken without it";
    const Case cases[] = {
        {"a name from the including file's folder, nested",
         "#include \"colors/dark\"\n",
         std::nullopt,
         {{"colors/dark", "velto.color: dark\n#include \"more\"\n"},
          {"colors/more", "velto.color: deeper\n"}},
         "deeper"},
        {"a whole path",
         "velto.color: a\n#include \"HOME/c\"\n",
         std::nullopt,
         {{"c", "velto.color: b\n"}},
         "b"},
        {"lines after an include are over it",
         "#include \"c\"\nvelto.color: a\n",
         std::nullopt,
         {{"c", "velto.color: b\n"}},
         "a"},
        {"blanks inside the directive and words after it",
         "velto.color: a\n \t# \tinclude  \"c\" more\n",
         std::nullopt,
         {{"c", "velto.color: b\n"}},
         "b"},
        {"an include in a comment, in a value that goes on, or unclosed",
         "! #include \"pipe\"\nvelto.color: a \\\n#include \"pipe\"\n#include \"pipe\n",
         std::nullopt,
         {{"pipe", "PIPE"}},
         "a #include \"pipe\""},
        {"a pipe included twice",
         "velto.color: a\n#include \"pipe\"\n#include \"pipe\"\nvelto.size: 2\n",
         std::nullopt,
         {{"pipe", "PIPE"}},
         "a",
         {pipeSaid}},
        {"a link to /dev/zero included",
         "#include \"zero\"\nvelto.color: a\n",
         std::nullopt,
         {{"zero", "ZERO"}},
         "a",
         {"HOME/zero: it is a device, not a file"}},
        {"a file that is not there", "velto.color: a\n#include \"none\"\n", std::nullopt, {}, "a"},
        {"a file that includes itself", "#include \".Xdefaults\"\nvelto.color: a\n", std::nullopt, {}, "a"},
        {"a file that includes itself twice",
         "#include \".Xdefaults\"\n#include \".Xdefaults\"\nvelto.color: a\n",
         std::nullopt,
         {},
         "a",
         {"Xlib's resource files include more than"}},
        {"the server's string, whose includes go by their whole path",
         "#include \"pipe\"\n",
         "velto.color: s\n#include \"HOME/c\"\n",
         {{"c", "velto.color: b\n"}, {"pipe", "PIPE"}},
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        const auto spelled = [&](std::string text) {
            for (std::size_t at; (at = text.find("HOME")) != std::string::npos;)
                text.replace(at, 4, home.path().string());
            return text;
        };
        std::ofstream(home.path() / ".Xdefaults") << spelled(c.xdefaults);
        for (const auto& [name, text] : c.files) {
            const fs::path at = home.path() / name;
            fs::create_directories(at.parent_path());
            if (text == "PIPE")
                plantPipe(at);
            else if (text == "ZERO")
                test::plantLinkToZeroes(at);
            else
                std::ofstream(at) << spelled(text);
        }
        test::ScopedEnv homeVariable("HOME", home.path().string());
        test::ScopedEnv environment("XENVIRONMENT", std::nullopt);
        LibraryFiles files;
        const std::optional<std::string> server = c.server ? std::optional(spelled(*c.server)) : std::nullopt;
        XrmDatabase database = files.resourcesRead(server ? server->c_str() : nullptr);
        ASSERT_NE(database, nullptr);
        char* type = nullptr;
        XrmValue value{};
        const bool found = XrmGetResource(database, "velto.color", "Velto.Color", &type, &value);
        EXPECT_EQ(found ? std::optional<std::string>(value.addr) : std::nullopt, c.color);
        XrmDestroyDatabase(database);
        EXPECT_EQ(files.said().size(), c.said.size());
        for (std::size_t i = 0; i < std::min(c.said.size(), files.said().size()); ++i)
            EXPECT_NE(files.said()[i].find(spelled(c.said[i])), std::string::npos) << files.said()[i];
    }
}

// What a user's good fonts.conf says still holds: fontconfig, initialised after the look, takes the folder it
// names, itself or through a file it includes; with a pipe planted beside it, fontconfig takes the system's
// configuration alone. Each in a process of its own, since fontconfig initialises once.
TEST(LibraryFilesTest, AGoodFontConfigurationIsStillUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Way { named, included, pipeBeside };
    for (const Way way : {Way::named, Way::included, Way::pipeBeside}) {
        SCOPED_TRACE(way == Way::named ? "named" : way == Way::included ? "included" : "a pipe beside it");
        const auto usesTheUsersFolder = [way] {
            // A fontconfig that opens the pipe would wait for good: the child ends by the alarm instead.
            ::alarm(30);
            test::ScopedTemporaryDirectory home;
            const fs::path mine = home.path() / "my-fonts";
            fs::create_directories(mine);
            fs::create_directories(home.path() / ".config/fontconfig");
            const std::string dir =
                "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + mine.string() + "</dir></fontconfig>\n";
            std::ofstream(home.path() / ".config/fontconfig/fonts.conf")
                << (way == Way::included
                        ? "<?xml "
                          "version=\"1.0\"?>\n<fontconfig><include>~/extra.conf</include></fontconfig>\n"
                        : dir);
            if (way == Way::included) std::ofstream(home.path() / "extra.conf") << dir;
            if (way == Way::pipeBeside) plantPipe(home.path() / ".fonts.conf");
            ::setenv("HOME", home.path().c_str(), 1);
            for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "FONTCONFIG_FILE"})
                ::unsetenv(name);
            { const LibraryFiles files; }
            // The folders fonts are taken from, as the configuration names them: the user's own
            // (~/.fonts, ~/.local/share/fonts) and the one fonts.conf adds, or none of them.
            int mineFound = 0;
            int inHome = 0;
            FcStrList* dirs = FcConfigGetFontDirs(FcInitLoadConfig());
            while (const FcChar8* folder = FcStrListNext(dirs)) {
                const std::string name = reinterpret_cast<const char*>(folder);
                mineFound += name == mine.string();
                inHome += name.starts_with(home.path().string());
            }
            FcStrListDone(dirs);
            std::_Exit(mineFound == 1 && inHome == 3 ? 0 : inHome == 0 ? 1 : 2);
        };
        EXPECT_EXIT(usesTheUsersFolder(), ::testing::ExitedWithCode(way == Way::pipeBeside ? 1 : 0), "");
    }
}

// Xlib's resources are given to the display from what was read: a good resource file still counts, with what
// it includes, one that would hold Xlib is left out and said, and Xlib opens none of them by name.
TEST(LibraryFilesTest, XlibsResourcesAreGivenFromWhatWasRead) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    // The theme from a file the resources include, by a name from their own folder; a pipe they include
    // beside it.
    std::ofstream(home.path() / "resources")
        << "Xcursor.size: 48\n#include \"more/theme\"\n#include \"pipe\"\n";
    fs::create_directories(home.path() / "more");
    std::ofstream(home.path() / "more/theme") << "Xcursor.theme: mine\n";
    plantPipe(home.path() / "pipe");
    plantPipe(home.path() / ".Xdefaults");
    test::ScopedEnv homeVariable("HOME", home.path().string());
    test::ScopedEnv environment("XENVIRONMENT", (home.path() / "resources").string());
    Display* display = XOpenDisplay(test::appDisplay().c_str());
    ASSERT_NE(display, nullptr);
    const bool serverHasResources = XResourceManagerString(display) != nullptr;
    LibraryFiles files;
    files.applicationMade(display);
    // Would wait on the pipe, were ~/.Xdefaults opened by name: then a writer that opens and closes it lets
    // the look-up end, and the test fails.
    auto theme = std::async(std::launch::async, [display] {
        const char* value = XGetDefault(display, "Xcursor", "theme");
        return std::string(value ? value : "(none)");
    });
    if (theme.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "XGetDefault opened the pipe at ~/.Xdefaults";
        ::close(::open((home.path() / ".Xdefaults").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(theme.get(), "mine");
    ASSERT_EQ(files.said().size(), serverHasResources ? 1u : 2u);
    if (!serverHasResources)
        EXPECT_NE(files.said()[0].find(".Xdefaults: it is a pipe"), std::string::npos) << files.said()[0];
    EXPECT_NE(files.said().back().find((home.path() / "pipe").string() + ": it is a pipe"), std::string::npos)
        << files.said().back();
    XCloseDisplay(display);
}

} // namespace
} // namespace velto
