// What the phone's surfaces read of the desktop's entries: the dock's favourites, the installed apps, the
// key icons and the window classes entries claim.

#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopEntryFolders.h"
#include "platform/linux/apps/DesktopFavourites.h"
#include "platform/linux/apps/DesktopKeyIcons.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/TestProcess.h"

#include <QImage>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace velto {
namespace {

using Tile = DesktopDock::Tile;
using test::at;

Tile byID(const std::string& id) {
    return Tile{std::nullopt, id, std::nullopt};
}

// A compiled GNOME Shell schema of its own, read through a private in-memory settings backend.
class GnomeShellSchema {
public:
    // gtest's ASSERT macros cannot be used in a constructor, so a missing or failing compiler just
    // leaves compiled_ false. Tests that build this must assert compiled() before they read
    // settings through directory().
    GnomeShellSchema() {
        // The stream is a temporary, closed and flushed at the end of this statement, so the
        // compiler started below finds the whole file.
        std::ofstream(dir_.path() / "org.gnome.shell.gschema.xml")
            << "<schemalist><schema id='org.gnome.shell' path='/org/gnome/shell/'>"
               "<key name='favorite-apps' type='as'><default>['org.example.Editor.desktop']</default></key>"
               "</schema></schemalist>";
        const std::string compiler = test::findProgram("glib-compile-schemas");
        if (compiler.empty()) return;
        pid_t pid = test::startProcess({compiler, dir_.path().string()}, (dir_.path() / "log").string());
        // Waits at most 200 × 25 ms = 5 s, and not at all when no process was started. The
        // compiled file then decides the result, not how the process ended.
        for (int i = 0; i < 200 && pid > 0 && !test::hasEnded(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        compiled_ = std::filesystem::exists(dir_.path() / "gschemas.compiled");
    }
    bool compiled() const { return compiled_; }
    std::string directory() const { return dir_.path().string(); }

private:
    test::ScopedTemporaryDirectory dir_;
    bool compiled_ = false;
};

TEST(DesktopFavouritesTest, GnomeShellFavouritesWhenItsSchemaIsInstalled) {
    GnomeShellSchema schema;
    ASSERT_TRUE(schema.compiled());
    const GSettingsReader settings = GSettingsReader::inMemory(schema.directory());
    test::ScopedTemporaryDirectory config;
    // Both sources are present at first: GNOME's default favourite is org.example.Editor and
    // Plasma's launcher is kde. Getting kde from the first check would mean that the order of
    // preference is broken.
    std::ofstream(config.path() / DesktopFavourites::plasmaAppletsFile)
        << "[Containments][1][Applets][2]\nplugin=org.kde.plasma.icontasks\n"
           "[Containments][1][Applets][2][Configuration][General]\nlaunchers=applications:kde.desktop\n";
    DesktopFavourites dock(settings, config.path());
    EXPECT_EQ(dock.tiles(), (std::vector<Tile>{byID("org.example.Editor")}));
    ASSERT_TRUE(
        settings.write("org.gnome.shell", "favorite-apps", {"google-chrome.desktop", "Unnamed.desktop"}));
    EXPECT_EQ(dock.tiles(), (std::vector<Tile>{byID("google-chrome"), byID("Unnamed")})) << "read afresh";
    ASSERT_TRUE(settings.write("org.gnome.shell", "favorite-apps", {}));
    EXPECT_TRUE(dock.tiles().empty()) << "an empty GNOME dock is not Plasma's";

    // Without the schema, Plasma's launchers; without those either, an empty dock.
    const GSettingsReader noSchemas = GSettingsReader::inMemory(config.path().string());
    EXPECT_EQ(DesktopFavourites(noSchemas, config.path()).tiles(), (std::vector<Tile>{byID("kde")}));
    test::ScopedTemporaryDirectory empty;
    EXPECT_TRUE(DesktopFavourites(noSchemas, empty.path()).tiles().empty());
}

// Plasma's file of applets is the user's: a pipe, a link to a device or a sparse file of gigabytes there
// reads as no dock, at once, and holds up no caller.
TEST(DesktopFavouritesTest, APlasmaFileThatIsNoFileReadsAsNoDock) {
    const struct {
        const char* what;
        // Returns void, as gtest requires where ASSERT is used. A failed ASSERT leaves just the
        // lambda, and the loop below carries on with that case.
        std::function<void(const std::filesystem::path&)> plant;
    } cases[] = {
        {"a pipe", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); }},
        {"a sparse file of 2 GB",
         [](const std::filesystem::path& file) {
             std::ofstream(file) << "[Containments][1][Applets][2]\n";
             // Grows the file to 2 × 2^30 = 2147483648 bytes. The added part reads as zeros and
             // takes no disk space where the file system supports holes.
             std::filesystem::resize_file(file, std::uintmax_t(2) << 30);
         }},
    };
    const GSettingsReader noSchemas = GSettingsReader::inMemory("/nonexistent");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder per case, because mkfifo and create_symlink both fail if the file is
        // already there.
        test::ScopedTemporaryDirectory config;
        c.plant(config.path() / DesktopFavourites::plasmaAppletsFile);
        // Opening a pipe for reading blocks while it has no writer, and /dev/zero has no end, so a
        // reader that does not check the kind of file would hang here instead of failing the
        // expectation.
        EXPECT_TRUE(DesktopFavourites(noSchemas, config.path()).tiles().empty());
    }
}

TEST(DesktopFavouritesTest, PlasmaTaskManagerLaunchers) {
    // An applet's plugin and its launchers stand in separate groups, joined by the containment and
    // applet numbers. Applet 3 is no task manager, so its launchers are passed over; applet 7 is
    // the first task manager and supplies the dock; applet 9 is one too, but comes later and adds
    // nothing.
    const std::string applets = R"([Containments][1][Applets][3]
plugin=org.kde.plasma.kickoff

[Containments][1][Applets][3][Configuration][General]
launchers=applications:wrong.desktop

[Containments][2][Applets][7]
immutability=1
plugin=org.kde.plasma.icontasks

[Containments][2][Applets][7][Configuration][General]
launchers=applications:org.kde.dolphin.desktop, file:///opt/My%20App/app.desktop,preferred://browser,preferred://filemanager,preferred://nothing,applications:

[Containments][4][Applets][9]
plugin=org.kde.plasma.taskmanager

[Containments][4][Applets][9][Configuration][General]
launchers=applications:second.desktop
)";
    EXPECT_EQ(DesktopFavourites::plasmaLaunchers(applets),
              (std::vector<Tile>{byID("org.kde.dolphin"),
                                 Tile{"/opt/My App/app.desktop", std::nullopt, std::nullopt},
                                 byID("org.example.Browser"), byID("org.example.Files")}));
    // A launchers key outside a task manager's groups does not count.
    EXPECT_TRUE(DesktopFavourites::plasmaLaunchers("[General]\nlaunchers=applications:x.desktop\n").empty());
}

TEST(DesktopFavouritesTest, TheDeckReadsTheDockThroughTheInstalledEntries) {
    GnomeShellSchema schema;
    ASSERT_TRUE(schema.compiled());
    const GSettingsReader settings = GSettingsReader::inMemory(schema.directory());
    ASSERT_TRUE(
        settings.write("org.gnome.shell", "favorite-apps",
                       {"org.example.Gone.desktop", "org.example.Editor.desktop", "google-chrome.desktop"}));
    DesktopFavourites dock(settings, test::XdgTree::root / "config");
    DesktopEntryBundles bundles;
    // The favourite org.example.Gone has no installed entry and is dropped before positions are
    // given out, so Editor, second in the settings, gets 0 and google-chrome gets 1, without a
    // gap.
    EXPECT_EQ(DockDeckPublisher::dockEntries(dock, bundles),
              (std::vector<DeckEntry>{
                  {0, at("home/applications/org.example.Editor.desktop"), "org.example.Editor", std::nullopt},
                  {1, at("sys1/applications/google-chrome.desktop"), "google-chrome", std::nullopt}}));
}

class DesktopEntryFoldersTest : public ::testing::Test {
protected:
    test::ScopedTemporaryDirectory dir;

    // The body lands after the group header, so its keys belong to [Desktop Entry]. Parent folders
    // are made first because ofstream does not create them.
    void write(const std::string& relative, const std::string& body) {
        const auto file = dir.path() / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=true\n" << body;
    }
};

TEST_F(DesktopEntryFoldersTest, ListedEntriesOfTheFoldersAndTheirSubFolders) {
    write("user/org.example.Editor.desktop", "Name=Editor\n");
    // This entry and the deleted one below are left out themselves and also mask the system
    // entries of the same ID, so "Shown Here" and "Deleted Here" must not turn up.
    write("user/org.example.Hidden.desktop", "Name=Hidden\nNoDisplay=true\n");
    write("user/org.example.Deleted.desktop", "Name=Deleted\nHidden=true\n");
    write("user/.org.example.Dot.desktop", "Name=Dot\n");
    write("user/kde/org.example.Sub.desktop", "Name=Sub\n");
    // One level of sub folders is read, so this second level is left out. So are the dot file
    // above and the two files below, whose names do not end in a lower-case .desktop.
    write("user/kde/deeper/org.example.Deep.desktop", "Name=Deep\n");
    write("user/readme.txt", "Name=Text\n");
    write("user/Upper.DESKTOP", "Name=Upper\n");
    write("system/org.example.Editor.desktop", "Name=System Editor\n");
    write("system/org.example.Hidden.desktop", "Name=Shown Here\n");
    write("system/org.example.Deleted.desktop", "Name=Deleted Here\n");
    write("system/org.example.Tool.desktop", "Name=Tool\n");
    // TryExec names a program that does not exist, which keeps the entry off the list.
    write("system/Broken.desktop", "Name=Broken\nTryExec=/nonexistent/velto-test-program\n");
    const auto root = dir.path().string();
    // The order of the folders is their precedence: the user's Editor wins over "System Editor".
    // The folder "absent" is never created and must not stop the scan of the one after it.
    DesktopEntryFolders folders({dir.path() / "user", dir.path() / "absent", dir.path() / "system"});
    const auto apps = InstalledApps::scan(folders);
    // A sub folder becomes part of the ID, joined by a dash: kde/org.example.Sub.desktop is
    // kde-org.example.Sub.
    EXPECT_EQ(apps, (std::vector<InstalledApps::App>{
                        {root + "/user/org.example.Editor.desktop", "org.example.Editor", "Editor"},
                        {root + "/user/kde/org.example.Sub.desktop", "kde-org.example.Sub", "Sub"},
                        {root + "/system/org.example.Tool.desktop", "org.example.Tool", "Tool"},
                    }));
}

TEST(DesktopEntryBundlesWindowClassTest, AnEntryClaimsItsWindowClass) {
    EXPECT_EQ(DesktopEntryBundles::desktopIDForWindowClass("FilesWindow"), "org.example.Files");
    // The class is compared with case, so a lower-case first letter finds no entry.
    EXPECT_FALSE(DesktopEntryBundles::desktopIDForWindowClass("filesWindow"));
    EXPECT_FALSE(DesktopEntryBundles::desktopIDForWindowClass(""));
}

TEST(DesktopKeyIconsTest, IconsAndVersions) {
    DesktopKeyIcons icons(DesktopEntryIcon(IconTheme("Adwaita", {test::XdgTree::root / "home/icons"}, {})));
    const auto png = icons.appIconPNG(at("home/applications/Themed.desktop"), 128);
    ASSERT_TRUE(png);
    // Decodes the bytes to prove that they are a PNG of the requested size, not just some data.
    EXPECT_EQ(QImage::fromData(png->data(), int(png->size()), "PNG").size(), QSize(128, 128));
    EXPECT_FALSE(icons.appIconPNG(at("home/applications/Missing.desktop"), 128))
        << "neither its icon nor the generic one in this theme";

    const std::string entry = at("home/applications/ByFile.desktop");
    const auto before = icons.appVersion(entry);
    ASSERT_TRUE(before);
    // Moves the modification time alone and leaves the content as it is, so the version has to
    // depend on that time. Five whole seconds stay visible even where file times are coarse.
    std::filesystem::last_write_time(entry,
                                     std::filesystem::last_write_time(entry) + std::chrono::seconds(5));
    EXPECT_NE(icons.appVersion(entry), before) << "an updated entry is a new version";
    EXPECT_FALSE(icons.appVersion(at("gone/x.desktop")));
    EXPECT_FALSE(icons.operationIconPNG(DeckOperation::Kind::muteMicrophone, true).empty());
}

} // namespace
} // namespace velto
