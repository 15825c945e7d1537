/*
 * Runs the desktop entry code against a prepared XDG tree with a home, two system folders and a
 * folder outside them. Entries are opened by path and looked up by ID, and DeckAppResolver builds
 * on both to turn a stored path and identifier into an app. Entry parsing is compared with GIO's
 * own, body by body, and icons are compared by pixel. The tree is shared by the tests, so a test
 * that adds a file or link to it takes it out again.
 */
#include "platform/linux/apps/DesktopEntryBundles.h"

#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/icons/IconRenderer.h"
#include "platform/linux/apps/DesktopEntryFile.h"
#include "platform/linux/apps/DesktopEntryIcon.h"
#include "platform/linux/apps/GioAppIndex.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "tests/platform/linux/apps/XdgTree.h"

#include <cstdlib>
#include <fstream>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velto {
namespace {

// gtest wants environments registered before RUN_ALL_TESTS, and initialising a namespace-scope
// variable does that without a main here. gtest owns the object from then on, so nothing here may
// delete it.
const auto* const xdg = ::testing::AddGlobalTestEnvironment(new test::XdgTree);

using test::at;
using test::XdgTree;

class DesktopEntryBundlesTest : public ::testing::Test {
protected:
    // The order of these members matters: they are initialised as declared, and bundles takes
    // aliases, then resolver takes bundles.
    AppAliases aliases = AppAliases::parse("# test\ncom.google.Chrome  google-chrome-beta google-chrome\n");
    DesktopEntryBundles bundles{aliases};
    DeckAppResolver resolver{bundles};
};

TEST_F(DesktopEntryBundlesTest, EntriesOpenWithTheirIDsOnlyInsideTheApplicationFolders) {
    const auto editor = bundles.open(at("home/applications/org.example.Editor.desktop"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->identifier, "org.example.Editor");
    EXPECT_EQ(editor->localizedDisplayName, "Redakteur");
    EXPECT_EQ(editor->name, "Editor");
    // The sub-folder becomes a prefix of the ID: kde/org.example.Sub.desktop is
    // kde-org.example.Sub.
    EXPECT_EQ(bundles.open(at("sys1/applications/kde/org.example.Sub.desktop"))->identifier,
              "kde-org.example.Sub");

    const auto rogue = bundles.open(at("elsewhere/Rogue.desktop"));
    ASSERT_TRUE(rogue); // it is a desktop entry, but no installed one
    EXPECT_FALSE(rogue->identifier);
    // The last of these, sys1, is a directory rather than an entry file.
    for (const char* refused : {"sys2/applications/Deleted.desktop", "sys2/applications/Missing.desktop",
                                "sys2/applications/Link.desktop", "sys2/applications/None.desktop", "sys1"})
        EXPECT_FALSE(bundles.open(at(refused))) << refused;
}

TEST_F(DesktopEntryBundlesTest, LookupByIdentifierFollowsPrecedenceThenTheAliases) {
    // The same ID also exists under sys1/applications; the entry in the home folder takes
    // precedence.
    EXPECT_EQ(bundles.applicationPath("org.example.Editor"),
              at("home/applications/org.example.Editor.desktop"));
    // The ID is accepted with the .desktop suffix as well.
    EXPECT_EQ(bundles.applicationPath("org.example.Editor.desktop"),
              at("home/applications/org.example.Editor.desktop"));
    EXPECT_EQ(bundles.applicationPath("kde-org.example.Sub"),
              at("sys1/applications/kde/org.example.Sub.desktop"));
    // Found through the second alias, google-chrome, though google-chrome-beta is listed before
    // it.
    EXPECT_EQ(bundles.applicationPath("com.google.Chrome"), at("sys1/applications/google-chrome.desktop"));
    EXPECT_FALSE(bundles.applicationPath("org.example.Nothing"));
    EXPECT_FALSE(bundles.applicationPath("Deleted"));
    EXPECT_FALSE(bundles.applicationPath(""));

    // The built-in table is read both ways: from an identifier to its aliases, and from the alias
    // "code" back to its identifier. An identifier without aliases gives an empty list.
    EXPECT_EQ(AppAliases::builtIn().aliases("org.mozilla.firefox").front(), "firefox-esr");
    EXPECT_EQ(AppAliases::builtIn().catalogueIdentifier("code"), "com.microsoft.VSCode");
    EXPECT_TRUE(AppAliases::builtIn().aliases("com.apple.Safari").empty());
}

// As GIO names them: sub-folder names at any depth, links followed, join the ID; the look-up by ID reads
// the folders as they are now (an entry written into a sub-folder since the last look, which GIO's own index
// does not learn of, included), and no ID leads out of the folders.
TEST_F(DesktopEntryBundlesTest, EntriesInSubFoldersAtAnyDepthAndThroughLinks) {
    // This look-up comes before Later.desktop is written, so that anything remembered from it
    // would be out of date by the time the new entry is asked for.
    ASSERT_TRUE(bundles.applicationPath("kde-org.example.Sub"));
    std::ofstream(at("sys1/applications/kde/Later.desktop"))
        << "[Desktop Entry]\nType=Application\nExec=true\nName=Later\n";
    const struct {
        const char* file;
        const char* id;
    } cases[] = {
        {"sys1/applications/wine/Programs/Deep.desktop", "wine-Programs-Deep"},
        {"home/applications/linked/Through.desktop", "linked-Through"},
        {"sys1/applications/kde/Later.desktop", "kde-Later"},
    };
    // Each case is checked in both directions, file to ID and ID to file, so the two mappings
    // cannot drift apart.
    for (const auto& c : cases) {
        const auto opened = bundles.open(at(c.file));
        ASSERT_TRUE(opened) << c.file;
        EXPECT_EQ(opened->identifier, c.id) << c.file;
        EXPECT_EQ(bundles.applicationPath(c.id), at(c.file)) << c.id;
    }
    std::filesystem::remove(at("sys1/applications/kde/Later.desktop"));
    EXPECT_FALSE(bundles.applicationPath("kde-Later"));
    // With hyphens read as folder separators, the first ID would become ../../elsewhere/Rogue,
    // which from home/applications is a real file in the tree. The last would become
    // ./kde/org.example.Sub, a second name for an installed entry.
    for (const char* outside : {"..-..-elsewhere-Rogue", "../../elsewhere/Rogue", ".-kde-org.example.Sub"})
        EXPECT_FALSE(bundles.applicationPath(outside)) << outside;
}

TEST_F(DesktopEntryBundlesTest, TheResolverOnDesktopEntries) {
    using R = DeckAppResolver::Resolved;
    // The stored path wins.
    EXPECT_EQ(resolver.resolve(at("sys1/applications/org.example.Editor.desktop"), "x"),
              (R{at("sys1/applications/org.example.Editor.desktop"), "org.example.Editor", "System Editor"}));
    // A path that is gone, or a file outside the folders, falls back to the identifier.
    EXPECT_EQ(resolver.resolve(at("gone/org.example.Editor.desktop"), "org.example.Editor"),
              (R{at("home/applications/org.example.Editor.desktop"), "org.example.Editor", "Redakteur"}));
    // The result is the installed entry's path, not the stored one that was passed in.
    EXPECT_EQ(resolver.resolve(at("elsewhere/org.example.Editor.desktop"), "org.example.Editor")->url,
              at("home/applications/org.example.Editor.desktop"));
    // With no stored path the identifier alone decides, and the result carries the found entry's
    // own ID, google-chrome, not the com.google.Chrome that was asked for.
    EXPECT_EQ(resolver.resolve("", "com.google.Chrome"),
              (R{at("sys1/applications/google-chrome.desktop"), "google-chrome", "Google Chrome"}));
    // Without an identifier there is nothing to fall back on, so neither a path that is gone nor
    // an entry outside the folders resolves.
    EXPECT_FALSE(resolver.resolve(at("gone/x.desktop"), ""));
    EXPECT_FALSE(resolver.resolve(at("elsewhere/Rogue.desktop"), ""));

    // Names: localized, an empty localized one skipped, the file name when there is none.
    EXPECT_EQ(resolver.displayName(at("sys1/applications/EmptyLocal.desktop")), "Plain");
    EXPECT_EQ(resolver.displayName(at("sys1/applications/Unnamed.desktop")), "Unnamed");

    // Drops: only installed entries.
    EXPECT_EQ(resolver.entryForDroppedFile(at("sys1/applications/google-chrome.desktop"), 3),
              (DeckEntry{3, at("sys1/applications/google-chrome.desktop"), "google-chrome", std::nullopt}));
    // Rogue.desktop does open as an entry, but it has no identifier, and that is enough to refuse
    // the drop.
    EXPECT_FALSE(resolver.entryForDroppedFile(at("elsewhere/Rogue.desktop"), 3));
    EXPECT_FALSE(resolver.entryForDroppedFile(at("sys2/applications/Deleted.desktop"), 3));
    EXPECT_FALSE(resolver.entryForDroppedFile(at("sys1/applications"), 3));
}

// An entry read from its own file is taken or refused as GIO takes or refuses it, with the same flags and
// icon; what is no regular file is not read.
TEST(DesktopEntryFileTest, EntriesAreJudgedAsGioJudgesThem) {
    test::ScopedTemporaryDirectory dir;
    // The bodies vary one thing at a time around a minimal entry: type, group order, a program
    // that is not found, broken quoting, flags and icon names. Hidden=maybe is there so that a
    // value that is no boolean is also read as GIO reads it.
    const char* const bodies[] = {
        "[Desktop Entry]\nType=Application\nName=A\nExec=true %U\n",
        "[Desktop Entry]\nType=Link\nURL=https://example.com\n",
        "[Other]\nA=b\n[Desktop Entry]\nType=Application\nExec=true\n",
        "[Desktop Entry]\nType=Application\nExec=true\nTryExec=velto-no-such-program\n",
        "[Desktop Entry]\nType=Application\nExec=velto-no-such-program --x\n",
        "[Desktop Entry]\nType=Application\nExec=\"unterminated\n",
        "[Desktop Entry]\nType=Application\nDBusActivatable=true\n",
        "[Desktop Entry]\nType=Application\nExec=true\nHidden=true\nNoDisplay=true\nTerminal=true\n",
        "[Desktop Entry]\nType=Application\nExec=true\nHidden=maybe\nIcon=/usr/share/x.svg\n",
        "[Desktop Entry]\nType=Application\nExec=true\nIcon=name.svg.png\n",
        "[Desktop Entry]\nType=Application\nExec=true\nIcon=plain\nIcon[de]=lokal.xpm\n",
        "no key file",
        "",
    };
    for (const char* body : bodies) {
        const auto file = dir.path() / "entry.desktop";
        // The temporary stream is closed at the end of this statement, so the body is on disk
        // before either reader opens the file. Each round overwrites the one before.
        std::ofstream(file) << body;
        const auto entry = DesktopEntryFile::read(file.string());
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        // A file can be read and still be no application, as with Type=Link, so both conditions
        // together stand against GIO's null.
        EXPECT_EQ(entry && entry->isApplication(), info != nullptr) << body;
        if (!info || !entry) continue;
        EXPECT_EQ(entry->flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN), bool(g_desktop_app_info_get_is_hidden(info)))
            << body;
        EXPECT_EQ(entry->flag(G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY),
                  bool(g_desktop_app_info_get_nodisplay(info)))
            << body;
        EXPECT_EQ(entry->flag(G_KEY_FILE_DESKTOP_KEY_TERMINAL),
                  bool(g_desktop_app_info_get_boolean(info, G_KEY_FILE_DESKTOP_KEY_TERMINAL)))
            << body;
        // The two icons differ in ownership: the one from entry->icon() is released below, while
        // GIO's belongs to info and must not be used after info is released.
        GIcon* icon = entry->icon();
        GIcon* gioIcon = g_app_info_get_icon(G_APP_INFO(info));
        // Two nulls count as a match, for entries that name no icon.
        EXPECT_TRUE(icon == gioIcon || (icon && gioIcon && g_icon_equal(icon, gioIcon))) << body;
        if (icon) g_object_unref(icon);
        g_object_unref(info);
    }

    const auto pipe = dir.path() / "pipe.desktop";
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(DesktopEntryFile::read(pipe.string())) << "a pipe is not waited on";
    EXPECT_FALSE(DesktopEntryFile::read(dir.path().string()));
    EXPECT_FALSE(DesktopEntryFile::read((dir.path() / "missing.desktop").string()));
}

// With links in the user's application folder that go round, GIO would read its index of every folder for
// good: entries, their names, IDs, icons and command lines are still read from their own files, and what
// only GIO can do (launching) is refused with the reason rather than begun.
TEST(DesktopEntryBundlesLoopTest, ALinkThatGoesRoundLeavesEntriesReadableAndGioUnasked) {
    const auto apps = XdgTree::root / "home/applications";
    // The link a leads to home, so a/applications is this folder again; b leads to a and adds a
    // second way round. A walk that follows links finds two paths after one turn, four after two
    // and 1,024 after ten.
    std::filesystem::create_directory_symlink("..", apps / "a");
    std::filesystem::create_directory_symlink("a", apps / "b");
    // The destructor takes the links out even when an ASSERT leaves the test early; left behind,
    // they would spoil GIO look-ups in the tests that follow.
    struct Unlink {
        std::filesystem::path apps;
        ~Unlink() {
            std::filesystem::remove(apps / "a");
            std::filesystem::remove(apps / "b");
        }
    } unlink{apps};

    DesktopEntryBundles bundles;
    const DeckAppResolver resolver(bundles);
    EXPECT_EQ(resolver.resolve("", "org.example.Editor"),
              (DeckAppResolver::Resolved{at("home/applications/org.example.Editor.desktop"),
                                         "org.example.Editor", "Redakteur"}));
    EXPECT_TRUE(bundles.isListed("org.example.Editor"));
    EXPECT_FALSE(bundles.open(at("sys2/applications/Deleted.desktop")));
    // Only the tree's own icon folder is searched, so the red pixel below has to come from the
    // icon the entry names.
    const auto png = DesktopEntryIcon(IconTheme("Adwaita", {XdgTree::root / "home/icons"}, {}))
                         .pngData(at("home/applications/Themed.desktop"), 16);
    const QImage icon = QImage::fromData(png.data(), int(png.size()), "PNG");
    EXPECT_EQ(icon.pixel(8, 8), qRgb(255, 0, 0));
    const auto recorder = at("home/applications/org.example.Recorder.desktop");
    // The arguments in the entry's own Exec line come first, then the caller's.
    EXPECT_EQ(GioAppOpener::commandLine(recorder, {"x"}),
              (std::vector<std::string>{(XdgTree::root / "record").string(), "--from-entry", "x"}));

    // The callback stands for the work GIO would do; it must not run, and the reason comes back in
    // its place.
    const auto why = GioAppIndex::lookUpWithin([] { ADD_FAILURE() << "GIO was asked"; });
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("GIO cannot index the installed applications: " + apps.string())) << *why;
    // Launching and opening a link both have to give this same reason, which shows they pass the
    // same check.
    EXPECT_EQ(GioAppOpener::launch(recorder, {}), why);
    EXPECT_EQ(GioAppOpener().openURL("velto-test:x", std::nullopt, true), why);
}

TEST(DesktopEntryIconTest, TheEntrysIconOrTheGenericOne) {
    const DesktopEntryIcon icons(
        IconTheme("Adwaita", {XdgTree::root / "home/icons", "/usr/share/icons"}, {}));
    // Both sides are brought to ARGB32 because QImage's comparison takes images of different
    // formats as unequal.
    const auto decoded = [&](const char* entry) {
        const auto png = icons.pngData(at(entry), 64);
        return QImage::fromData(png.data(), int(png.size()), "PNG").convertToFormat(QImage::Format_ARGB32);
    };
    const QImage themed = decoded("home/applications/Themed.desktop");
    ASSERT_EQ(themed.size(), QSize(64, 64));
    EXPECT_EQ(themed.pixel(32, 32), qRgb(255, 0, 0));
    // The corner has to stay transparent, so the alpha channel survives rendering and the PNG.
    EXPECT_EQ(qAlpha(themed.pixel(1, 1)), 0);
    EXPECT_EQ(decoded("home/applications/ByFile.desktop").pixel(32, 32), qRgb(0, 0, 255));

    // The expected image is made apart from pngData, by finding the generic icon in the theme and
    // rendering its file at the same size.
    const auto generic =
        IconTheme("Adwaita", {"/usr/share/icons"}, {}).find(DesktopEntryIcon::genericIconName, 64);
    ASSERT_TRUE(generic);
    const QImage expected = IconRenderer::renderFile(*generic, 64).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(decoded("home/applications/Missing.desktop"), expected);
    EXPECT_EQ(decoded("sys1/applications/google-chrome.desktop"), expected); // no Icon at all
    // Even an entry that cannot be found gets the generic icon rather than an empty result.
    EXPECT_EQ(decoded("gone/Nothing.desktop"), expected);
}

} // namespace
} // namespace velto
