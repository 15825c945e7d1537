// Desktop entries in a temporary XDG data tree: the user's folder, two system folders and a folder outside
// them. GLib reads the XDG variables once per process, so the tree is made before anything asks it.

#include "platform/linux/apps/DesktopEntryBundles.h"

#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/icons/IconRenderer.h"
#include "platform/linux/apps/DesktopEntryIcon.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace velto {
namespace {

class XdgTree : public ::testing::Environment {
public:
    static inline std::filesystem::path root;

    void SetUp() override {
        directory_ = std::make_unique<test::ScopedTemporaryDirectory>();
        root = directory_->path();
        ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", ((root / "sys1").string() + ":" + (root / "sys2").string()).c_str(), 1);
        ::setenv("LANGUAGE", "de", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);

        write("home/applications/org.example.Editor.desktop", "Name=Editor\nName[de]=Redakteur\n");
        write("sys1/applications/org.example.Editor.desktop",
              "Name=System Editor\n"); // shadowed by the user's
        write("sys1/applications/google-chrome.desktop", "Name=Google Chrome\n");
        write("sys1/applications/kde/org.example.Sub.desktop", "Name=Sub\n");
        write("sys1/applications/Unnamed.desktop", "");
        write("sys1/applications/EmptyLocal.desktop", "Name=Plain\nName[de]=\n");
        write("sys2/applications/Deleted.desktop", "Name=Deleted\nHidden=true\n");
        write("sys2/applications/Missing.desktop", "Name=Missing\nTryExec=/nonexistent/velto-test-program\n");
        write("sys2/applications/Link.desktop", "Name=Link\n", "Link");
        write("elsewhere/Rogue.desktop", "Name=Rogue\n");
        write("elsewhere/org.example.Editor.desktop", "Name=Copy\n");

        // Icons: one in the user's hicolor theme, one by its file, one missing.
        write("home/applications/Themed.desktop", "Name=Themed\nIcon=velto-test-app\n");
        write("home/applications/ByFile.desktop", "Name=ByFile\nIcon=" + (root / "blue.svg").string() + "\n");
        write("home/applications/Missing.desktop", "Name=Missing\nIcon=velto-no-such-icon\n");
        std::filesystem::create_directories(root / "home/icons/hicolor/scalable/apps");
        std::ofstream(root / "home/icons/hicolor/index.theme")
            << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n"
               "[scalable/apps]\nSize=48\nMinSize=1\nMaxSize=512\nType=Scalable\n";
        square(root / "home/icons/hicolor/scalable/apps/velto-test-app.svg", "#ff0000");
        square(root / "blue.svg", "#0000ff");
    }
    void TearDown() override { directory_.reset(); }

private:
    static void square(const std::filesystem::path& file, const char* fill) {
        std::ofstream(file)
            << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16' width='16' height='16'>"
            << "<rect x='2' y='2' width='12' height='12' fill='" << fill << "'/></svg>";
    }
    static void write(const std::string& relative, const std::string& body,
                      const char* type = "Application") {
        const auto file = root / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\nType=" << type << "\nExec=true\n" << body;
    }
    std::unique_ptr<test::ScopedTemporaryDirectory> directory_;
};

const auto* const xdg = ::testing::AddGlobalTestEnvironment(new XdgTree);

std::string at(const std::string& relative) {
    return (XdgTree::root / relative).string();
}

class DesktopEntryBundlesTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(bundles.open(at("sys1/applications/kde/org.example.Sub.desktop"))->identifier,
              "kde-org.example.Sub");

    const auto rogue = bundles.open(at("elsewhere/Rogue.desktop"));
    ASSERT_TRUE(rogue); // it is a desktop entry, but no installed one
    EXPECT_FALSE(rogue->identifier);
    for (const char* refused : {"sys2/applications/Deleted.desktop", "sys2/applications/Missing.desktop",
                                "sys2/applications/Link.desktop", "sys2/applications/None.desktop", "sys1"})
        EXPECT_FALSE(bundles.open(at(refused))) << refused;
}

TEST_F(DesktopEntryBundlesTest, LookupByIdentifierFollowsPrecedenceThenTheAliases) {
    EXPECT_EQ(bundles.applicationPath("org.example.Editor"),
              at("home/applications/org.example.Editor.desktop"));
    EXPECT_EQ(bundles.applicationPath("org.example.Editor.desktop"),
              at("home/applications/org.example.Editor.desktop"));
    EXPECT_EQ(bundles.applicationPath("kde-org.example.Sub"),
              at("sys1/applications/kde/org.example.Sub.desktop"));
    EXPECT_EQ(bundles.applicationPath("com.google.Chrome"), at("sys1/applications/google-chrome.desktop"));
    EXPECT_FALSE(bundles.applicationPath("org.example.Nothing"));
    EXPECT_FALSE(bundles.applicationPath("Deleted"));
    EXPECT_FALSE(bundles.applicationPath(""));

    EXPECT_EQ(AppAliases::builtIn().aliases("org.mozilla.firefox").front(), "firefox-esr");
    EXPECT_EQ(AppAliases::builtIn().catalogueIdentifier("code"), "com.microsoft.VSCode");
    EXPECT_TRUE(AppAliases::builtIn().aliases("com.apple.Safari").empty());
}

TEST_F(DesktopEntryBundlesTest, TheResolverOnDesktopEntries) {
    using R = DeckAppResolver::Resolved;
    // The stored path wins.
    EXPECT_EQ(resolver.resolve(at("sys1/applications/org.example.Editor.desktop"), "x"),
              (R{at("sys1/applications/org.example.Editor.desktop"), "org.example.Editor", "System Editor"}));
    // A path that is gone, or a file outside the folders, falls back to the identifier.
    EXPECT_EQ(resolver.resolve(at("gone/org.example.Editor.desktop"), "org.example.Editor"),
              (R{at("home/applications/org.example.Editor.desktop"), "org.example.Editor", "Redakteur"}));
    EXPECT_EQ(resolver.resolve(at("elsewhere/org.example.Editor.desktop"), "org.example.Editor")->url,
              at("home/applications/org.example.Editor.desktop"));
    EXPECT_EQ(resolver.resolve("", "com.google.Chrome"),
              (R{at("sys1/applications/google-chrome.desktop"), "google-chrome", "Google Chrome"}));
    EXPECT_FALSE(resolver.resolve(at("gone/x.desktop"), ""));
    EXPECT_FALSE(resolver.resolve(at("elsewhere/Rogue.desktop"), ""));

    // Names: localized, an empty localized one skipped, the file name when there is none.
    EXPECT_EQ(resolver.displayName(at("sys1/applications/EmptyLocal.desktop")), "Plain");
    EXPECT_EQ(resolver.displayName(at("sys1/applications/Unnamed.desktop")), "Unnamed");

    // Drops: only installed entries.
    EXPECT_EQ(resolver.entryForDroppedFile(at("sys1/applications/google-chrome.desktop"), 3),
              (DeckEntry{3, at("sys1/applications/google-chrome.desktop"), "google-chrome", std::nullopt}));
    EXPECT_FALSE(resolver.entryForDroppedFile(at("elsewhere/Rogue.desktop"), 3));
    EXPECT_FALSE(resolver.entryForDroppedFile(at("sys2/applications/Deleted.desktop"), 3));
    EXPECT_FALSE(resolver.entryForDroppedFile(at("sys1/applications"), 3));
}

TEST(DesktopEntryIconTest, TheEntrysIconOrTheGenericOne) {
    const DesktopEntryIcon icons(
        IconTheme("Adwaita", {XdgTree::root / "home/icons", "/usr/share/icons"}, {}));
    const auto decoded = [&](const char* entry) {
        const auto png = icons.pngData(at(entry), 64);
        return QImage::fromData(png.data(), int(png.size()), "PNG").convertToFormat(QImage::Format_ARGB32);
    };
    const QImage themed = decoded("home/applications/Themed.desktop");
    ASSERT_EQ(themed.size(), QSize(64, 64));
    EXPECT_EQ(themed.pixel(32, 32), qRgb(255, 0, 0));
    EXPECT_EQ(qAlpha(themed.pixel(1, 1)), 0);
    EXPECT_EQ(decoded("home/applications/ByFile.desktop").pixel(32, 32), qRgb(0, 0, 255));

    const auto generic =
        IconTheme("Adwaita", {"/usr/share/icons"}, {}).find(DesktopEntryIcon::genericIconName, 64);
    ASSERT_TRUE(generic);
    const QImage expected = IconRenderer::renderFile(*generic, 64).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(decoded("home/applications/Missing.desktop"), expected);
    EXPECT_EQ(decoded("sys1/applications/google-chrome.desktop"), expected); // no Icon at all
    EXPECT_EQ(decoded("gone/Nothing.desktop"), expected);
}

} // namespace
} // namespace velto
