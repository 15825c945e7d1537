/*
 * Tests how a stored or dropped application file is turned into a path, an identifier and a name
 * to show. The fixture fills a fake set of bundles with two copies of one editor and some
 * incomplete entries, and the resolver reads from that fake. The tests then cover stored keys,
 * dropped files, the order in which names are chosen, and the titles of keys that open several
 * apps.
 */
#include "VeltoMacKit/deck/DeckAppResolver.h"

#include "tests/support/FakeAppBundles.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Bundle = AppBundles::Bundle;

// The resolver is built from bundles, so bundles must be declared first: members are constructed
// in declaration order. Entries are added after the resolver exists, both in the constructor body
// and in the tests, and it has to see them.
class DeckAppResolverTest : public ::testing::Test {
protected:
    DeckAppResolverTest() {
        // Both copies share an identifier, but only the moved one has a localized name. A result
        // of "Editor" or "Redakteur" therefore shows which file was used.
        bundles.files["/apps/Editor.desktop"] =
            Bundle{"org.example.Editor", std::nullopt, std::nullopt, "Editor"};
        bundles.files["/moved/Editor.desktop"] =
            Bundle{"org.example.Editor", "Redakteur", std::nullopt, "Editor"};
        bundles.files["/apps/NoID.desktop"] = Bundle{std::nullopt, std::nullopt, std::nullopt, "No ID"};
        bundles.installed["org.example.Editor"] = "/moved/Editor.desktop";
        // Points to a path that is not in files, which stands for an app that is registered but
        // cannot be opened.
        bundles.installed["org.example.Gone"] = "/gone/Gone.desktop";
        bundles.installed["org.example.Anonymous"] = "/apps/NoID.desktop";
    }
    test::FakeAppBundles bundles;
    DeckAppResolver resolver{bundles};
};

TEST_F(DeckAppResolverTest, StoredKeys) {
    using R = DeckAppResolver::Resolved;
    struct Case {
        const char* path;
        const char* bundleID;
        std::optional<R> resolved;
    };
    const Case cases[] = {
        // The stored path wins, with the file's own identifier.
        {"/apps/Editor.desktop", "org.example.Other",
         R{"/apps/Editor.desktop", "org.example.Editor", "Editor"}},
        // A path that is gone falls back to the installed application with the identifier.
        {"/old/Editor.desktop", "org.example.Editor",
         R{"/moved/Editor.desktop", "org.example.Editor", "Redakteur"}},
        // A file without an identifier at the path does not count; at the look-up the stored one is kept.
        {"/apps/NoID.desktop", "org.example.Anonymous",
         R{"/apps/NoID.desktop", "org.example.Anonymous", "No ID"}},
        {"/old/Editor.desktop", "", std::nullopt},
        {"/old/Editor.desktop", "org.example.Unknown", std::nullopt},
        {"/old/Editor.desktop", "org.example.Gone", std::nullopt}, // installed, but does not open
        {"", "velto.operation.muteMicrophone", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolver.resolve(c.path, c.bundleID), c.resolved) << c.path << " " << c.bundleID;
}

TEST_F(DeckAppResolverTest, DroppedFiles) {
    const auto entry = resolver.entryForDroppedFile("/apps/Editor.desktop", 7);
    EXPECT_EQ(entry, (DeckEntry{7, "/apps/Editor.desktop", "org.example.Editor", std::nullopt}));
    // The upper-case file exists and has a valid identifier, so the extension's spelling is the
    // sole ground for refusing it.
    bundles.files["/apps/Editor.DESKTOP"] = bundles.files["/apps/Editor.desktop"];
    EXPECT_FALSE(resolver.entryForDroppedFile("/apps/Editor.DESKTOP", 7)); // letter case counts
    // Unlike a stored key, a dropped file brings no identifier of its own to fall back on.
    EXPECT_FALSE(resolver.entryForDroppedFile("/apps/NoID.desktop", 7));
    EXPECT_FALSE(resolver.entryForDroppedFile("/apps/Missing.desktop", 7));
    EXPECT_FALSE(resolver.entryForDroppedFile("/home/notes.txt", 7));
}

TEST_F(DeckAppResolverTest, DisplayNames) {
    struct Case {
        Bundle bundle;
        const char* name;
    };
    const Case cases[] = {
        {Bundle{"id", "Lokal", "Display", "Name"}, "Lokal"},
        {Bundle{"id", std::nullopt, "Display", "Name"}, "Display"},
        {Bundle{"id", "", "Display", "Name"}, "Name"}, // an empty localized name skips the display name
        {Bundle{"id", std::nullopt, "", "Name"}, "Name"},
        {Bundle{"id", std::nullopt, std::nullopt, ""}, "Some App"},
        {Bundle{"id", std::nullopt, std::nullopt, std::nullopt}, "Some App"},
    };
    for (const auto& c : cases) {
        // The same path gets a new bundle on each pass, so a name remembered from the previous
        // pass would fail here.
        bundles.files["/apps/Some App.desktop"] = c.bundle;
        EXPECT_EQ(resolver.displayName("/apps/Some App.desktop"), c.name);
        // With the bundle passed in, the path need not exist and serves only for the last
        // fallback, its file name without the extension. Hence "x" is expected where the first
        // call gives "Some App".
        EXPECT_EQ(resolver.displayName("/elsewhere/x.desktop", c.bundle),
                  c.name == std::string("Some App") ? "x" : c.name);
    }
    EXPECT_EQ(resolver.displayName("/nowhere/Thing.desktop"), "Thing");
}

TEST_F(DeckAppResolverTest, ActionKeyTitlesNameTheirAppsAsTheAppsNameThemselves) {
    using Kind = DeckOperation::Kind;
    struct Case {
        DeckOperation operation;
        const char* title;
    };
    // Up to two apps are named and the rest are counted: three apps give two names and "+1". A
    // name set by the user replaces the list.
    const Case cases[] = {
        {{Kind::launchApps, "", {"/apps/Editor.desktop", "/moved/Editor.desktop"}, ""}, "Editor + Redakteur"},
        // An app that is gone keeps its file's name.
        {{Kind::launchApps, "", {"/gone/vim.desktop", "/apps/Editor.desktop", "/apps/NoID.desktop"}, ""},
         "vim + Editor +1"},
        {{Kind::launchApps, "Work", {"/apps/Editor.desktop"}, ""}, "Work"},
        {{Kind::launchApps, "", {}, ""}, "Open apps"},
        {{Kind::obsScene, "", {}, "Intro"}, "Intro"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolver.displayTitle(c.operation), c.title);
}

} // namespace
} // namespace velto
