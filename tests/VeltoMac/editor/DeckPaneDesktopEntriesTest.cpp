/*
 * Runs a DeckPaneState against the production app scan and bundle reader instead of canned apps.
 * The environment registered here provides the desktop entries. The test loads the library through
 * the scan, keeps the test identifiers, then drops four paths on the deck and reads the layout
 * back from the hub, where one key must have arrived.
 */
#include "VeltoMac/DesktopSurfaces.h"
#include "VeltoMac/editor/DeckPaneState.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "tests/VeltoMac/editor/DeckDesktopEntries.h"
#include "tests/VeltoMac/editor/EditorTestHub.h"

#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::DeckDesktopEntries;

// GoogleTest owns and deletes the environment. Registering it during static initialisation puts it
// in place before the tests run.
const auto* const entries = ::testing::AddGlobalTestEnvironment(new DeckDesktopEntries);

QUrl file(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path));
}

// The real reading of desktop entries and the real scan of the application folders.
TEST(DeckPaneDesktopEntriesTest, AnInstalledEntryDropsAndAnythingElseIsRefused) {
    test::EditorTestHub t;
    t.harness.make();
    EditorHub::Ports ports;
    ports.hub = t.harness.hub;
    ports.bundles = std::make_shared<DesktopEntryBundles>();
    ports.scanApps = &DesktopSurfaces::installedApps;
    EditorHub editor(std::move(ports));
    DeckPaneState state;
    state.setEditor(&editor);

    state.loadLibrary();
    // The scan's result arrives through the event loop, so the wait has to keep it turning.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.scanning(); }, 10000));
    // The filter keeps whatever else the scan lists out of the comparison.
    std::vector<std::string> found;
    for (const auto& app : state.library())
        if (app.bundleID.starts_with("org.velto.test.")) found.push_back(app.bundleID + " " + app.name);
    EXPECT_EQ(found,
              (std::vector<std::string>{"org.velto.test.Browser Browser", "org.velto.test.Calendar Calendar",
                                        "org.velto.test.Mail Mail", "org.velto.test.Music Music",
                                        "org.velto.test.Notes Notes", "org.velto.test.Photos Photos",
                                        "org.velto.test.Sketch Sketch", "org.velto.test.Terminal Terminal"}))
        << "sorted by name, the entry outside the application folders left out";

    const auto notes = DeckDesktopEntries::installed("org.velto.test.Notes");
    // Each drop aims at its own slot, so one wrongly accepted would show as an extra entry instead
    // of overwriting slot 4.
    EXPECT_TRUE(state.dropOnDeck({file(notes)}, 4));
    EXPECT_FALSE(state.dropOnDeck({file(DeckDesktopEntries::outside())}, 5));
    EXPECT_FALSE(
        state.dropOnDeck({file((DeckDesktopEntries::root / "home/applications/readme.txt").string())}, 6));
    EXPECT_FALSE(state.dropOnDeck({file((DeckDesktopEntries::root / "home/applications").string())}, 7));

    ASSERT_EQ(t.hub().deckLayout().entries.size(), 1u);
    EXPECT_EQ(t.hub().deckLayout().entries[0], (DeckEntry{4, notes, "org.velto.test.Notes", std::nullopt}));
    // The key resolves to the installed app, with its name.
    EXPECT_EQ(state.keys()[4].toMap()["label"].toString(), "Notes");
}

} // namespace
} // namespace velto
