/*
 * Drives the deck pane's state object the way its library does: adding apps and actions,
 * searching, switching tabs, picking an app for a dock key and seeding the deck from the desktop
 * dock. Each test builds its own fixture, calls the state and compares the resulting keys, as a
 * map from slot to a short name, with the expected map. An app added from the library goes to the
 * dock while a dock key waits for one, and to the deck otherwise, so the order of the calls
 * decides where it lands. The list model is checked through its roles, over the same state.
 */
#include "VeltoMac/editor/DeckLibrary.h"

#include "tests/VeltoMac/editor/DeckPaneFixture.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace velto {
namespace {

using test::DeckPaneFixture;
using Keys = std::map<int, std::string>;
using Kind = DeckOperation::Kind;
using Group = DeckOperation::Group;

// The identifiers that the fixture's short names stand for: a key made from "Bravo" reads back as
// B.
const std::string A = "org.example.Alpha", B = "org.example.Bravo", C = "org.example.Charlie";

// Every key of the page but the given ones, filled with Bravo.
std::vector<DeckEntry> pageFilledExcept(int page, std::vector<int> free) {
    std::vector<DeckEntry> out;
    // A page is fifteen consecutive slots, so page 1 runs from slot 15 to slot 29.
    for (int slot = page * 15; slot < page * 15 + 15; ++slot)
        if (std::find(free.begin(), free.end(), slot) == free.end())
            out.push_back(DeckPaneFixture::appKey(slot, "Bravo"));
    return out;
}

// Runs each case once with an app and once with an action, since both have to choose the key by
// the same rule.
TEST(DeckLibraryTest, AppsAndActionsGoToTheFirstFreeKeyOfThePageShown) {
    struct Case {
        const char* what;
        int page;
        std::vector<int> free;
        // The key the add lands on; -1 for a full page.
        int lands;
    };
    // The lowest free slot wins: with 20 and 29 free on the second page, the add lands on 20. The
    // slots are those of the whole deck, not counted from the start of the page.
    const std::vector<Case> cases{
        {"empty first page", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0},
        {"keys 1 and 3 free", 0, {1, 3}, 1},
        {"second page", 1, {20, 29}, 20},
        {"full page", 0, {}, -1},
    };
    for (const auto& c : cases) {
        for (const bool action : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (action ? ", action" : ", app"));
            DeckPaneFixture f;
            // Two pages in each case, so in "full page" the second page is empty and an add that
            // spilled over to it would show up.
            f.setDeck(pageFilledExcept(c.page, c.free), 2);
            f.state.setEditPage(c.page);
            // Slot 7, the search text and the focus are set beforehand so that a reset of one of
            // them by the add is noticed.
            f.state.setSelectedSlot(7);
            f.state.setSearch("al");
            f.state.setAppsSearchFocused(true);
            // Taken before the add and changed in at most one slot, so the comparison also catches
            // a key that moved or vanished. For a full page it stays as it is.
            Keys expected = f.keys();
            if (c.lands >= 0) expected[c.lands] = action ? "op:openLink" : A;

            if (action)
                f.state.addAction(QString("openLink"));
            else
                f.state.addFromLibrary(QString::fromStdString(A));
            EXPECT_EQ(f.keys(), expected);
            // A new action key is selected for its editor; an app leaves the selection, search and focus.
            EXPECT_EQ(f.state.selectedSlot(), action && c.lands >= 0 ? c.lands : 7);
            EXPECT_EQ(f.state.search(), "al");
            EXPECT_TRUE(f.state.appsSearchFocused());
        }
    }
}

TEST(DeckLibraryTest, AnActionKeyStartsEmptyAndAnAppCanSitOnSeveralKeys) {
    DeckPaneFixture f;
    f.setDeck({DeckPaneFixture::appKey(0, "Alpha")});
    f.state.addAction(Kind::runShortcut);
    // Alpha holds slot 0, so the action went to slot 1.
    const DeckEntry* action = f.t.hub().deckLayout().entry(1);
    ASSERT_TRUE(action);
    // The whole entry is compared: a new action has an empty title, no app paths and an empty
    // value until its editor fills them in.
    EXPECT_EQ(*action, DeckEntry::actionKey(1, DeckOperation{Kind::runShortcut, "", {}, ""}));
    EXPECT_EQ(action->bundleID.str(), "velto.operation.runShortcut");

    f.state.addFromLibrary(DeckPaneFixture::app("Alpha"));
    // Alpha is already on slot 0 and is still added again, on slot 2, the next free key.
    EXPECT_EQ(f.keys(), (Keys{{0, A}, {1, "op:runShortcut"}, {2, A}}));
    EXPECT_TRUE(f.state.isOnDeck(DeckPaneFixture::app("Alpha")));
    // Unknown rows and kinds add nothing.
    f.state.addFromLibrary(QString("org.example.Unknown"));
    f.state.addAction(QString("noSuchKind"));
    // Still the three keys from above, so neither unknown name took a slot.
    EXPECT_EQ(f.keys().size(), 3u);
}

TEST(DeckLibraryTest, ActionSearchKeepsTheKindsWhoseTitleOrSummaryHoldsTheText) {
    struct Case {
        const char* search;
        std::map<Group, std::vector<Kind>> shown;
    };
    // Everything but Run Shortcut: Linux has no Shortcuts app.
    const std::map<Group, std::vector<Kind>> all{
        {Group::liveAndStreaming,
         {Kind::muteMicrophone, Kind::muteOutput, Kind::cameraPreview, Kind::screenRecording,
          Kind::obsScene}},
        {Group::workspaces, {Kind::launchApps, Kind::openLink}},
        {Group::media, {Kind::playPause, Kind::nextTrack, Kind::previousTrack}},
        {Group::theMac,
         {Kind::screenshot, Kind::hideOthers, Kind::missionControl, Kind::showDesktop, Kind::lockScreen,
          Kind::sleepDisplays}},
    };
    // Case and the white space around the text, tabs included, make no difference, so three of the
    // cases share this result.
    const std::map<Group, std::vector<Kind>> mute{
        {Group::liveAndStreaming, {Kind::muteMicrophone, Kind::muteOutput}}};
    // A search of nothing but spaces counts as no search. "shortcut" finds nothing because Run
    // Shortcut is not offered here, even when it is asked for by name.
    const std::vector<Case> cases{
        {"mute", mute},
        {"MUTE", mute},
        {" \tmute\t ", mute},
        {"   ", all},
        {"", all},
        // Summaries count: "Skips forward." and "Skips back."
        {"skips", {{Group::media, {Kind::nextTrack, Kind::previousTrack}}}},
        {"zzz", {}},
        {"shortcut", {}},
    };
    // One fixture serves all the cases, so each search also has to replace the result of the one
    // before.
    DeckPaneFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        f.state.setSearch(c.search);
        std::map<Group, std::vector<Kind>> shown;
        // A group without a match is left out of the map, so the expected maps name just the
        // groups that show something and "zzz" compares with an empty map.
        for (const auto group : kAllDeckOperationGroups)
            if (auto kinds = f.state.actionKinds(group); !kinds.empty()) shown[group] = kinds;
        EXPECT_EQ(shown, c.shown);
    }
}

// Binds the list model to the pane state once and then changes only the state, so the model has to
// notice each change itself.
TEST(DeckLibraryTest, TheListsFollowTheSearchTheTabAndTheDeck) {
    DeckPaneFixture f;
    f.setDeck({DeckPaneFixture::appKey(0, "Bravo")});
    // Charlie sits on the trackpad dock and Bravo on the deck, which tells a mark taken from the
    // wrong layout apart from a right one.
    RailLayout rail;
    rail.source = RailSource::custom;
    rail.place(DeckPaneFixture::appKey(0, "Charlie"), 0);
    f.t.hub().setRailLayout(rail);
    // Declared after the fixture and so destroyed before it, because it is given a pointer to the
    // fixture's state.
    DeckLibrary library;
    library.setPaneState(&f.state);

    // Reads the rows afresh through the model's roles at each call, as pairs of row identifier and
    // placed mark.
    const auto rows = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (int row = 0; row < library.rowCount(); ++row) {
            const auto at = library.index(row);
            out.emplace_back(library.data(at, DeckLibrary::identifierRole).toString().toStdString(),
                             library.data(at, DeckLibrary::placedRole).toBool());
        }
        return out;
    };
    // Only the deck counts for the mark, not the trackpad dock.
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{{"deck.library." + A, false},
                                                                 {"deck.library." + B, true},
                                                                 {"deck.library." + C, false},
                                                                 {"deck.library.org.example.Delta", false}}));
    EXPECT_EQ(library.data(library.index(0), DeckLibrary::urlRole).toString(), "file:///apps/Alpha.desktop");

    // The search filters by name, case and accents aside; a search of spaces shows everything.
    f.state.setSearch(" ALP ");
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{{"deck.library." + A, false}}));
    f.state.setSearch("   ");
    EXPECT_EQ(library.rowCount(), 4);

    // A deck change moves the marks without rebuilding the list (which would lose its scroll position).
    QSignalSpy resets(&library, &QAbstractItemModel::modelReset);
    f.state.addFromLibrary(DeckPaneFixture::app("Alpha"));
    // The search is still only spaces, so the list is unfiltered and row 0 is Alpha.
    EXPECT_TRUE(rows()[0].second);
    EXPECT_EQ(resets.count(), 0);

    // One search text for both tabs, each with its own placeholder; the flash rebuilds nothing.
    f.state.setLibraryTab(DeckPaneState::actions);
    f.state.setSearch("mute");
    EXPECT_EQ(library.searchPlaceholder(), "Search actions");
    QStringList actions;
    // Joins each action's identifier with its group's title, so one list checks the filter, the
    // order and the grouping.
    for (const auto& row : library.actions())
        actions << row.toMap()["identifier"].toString() + " " + row.toMap()["groupTitle"].toString();
    EXPECT_EQ(actions, (QStringList{"deck.action.muteMicrophone Live and streaming",
                                    "deck.action.muteOutput Live and streaming"}));
    f.state.setLibraryTab(DeckPaneState::apps);
    EXPECT_EQ(library.searchPlaceholder(), "Search apps");
    EXPECT_EQ(f.state.search(), "mute");
    EXPECT_TRUE(library.showsSearch());
    // The search and tab changes above may have reset the model, so counting starts again for the
    // highlight alone.
    resets.clear();
    f.state.setSearchHighlight(true);
    EXPECT_EQ(resets.count(), 0);
    f.state.setLibraryTab(DeckPaneState::dock);
    EXPECT_FALSE(library.showsSearch());
    EXPECT_EQ(library.tabTitles(), (QStringList{"Apps", "Actions", "Sliders", "My Dock"}));
}

TEST(DeckLibraryTest, AWaitingDockKeyTakesTheNextAppAndThenTheDeckTakesThemAgain) {
    DeckPaneFixture f;
    RailLayout rail;
    rail.source = RailSource::custom;
    // The slot is the size of the list before the entry is added, which gives Alpha 0, Bravo 1 and
    // Charlie 2.
    for (const auto* name : {"Alpha", "Bravo", "Charlie"})
        rail.entries.push_back(DeckPaneFixture::appKey(int(rail.entries.size()), name));
    f.t.hub().setRailLayout(rail);

    // From here the next app added goes to dock key 2 instead of the deck.
    f.state.chooseAppForDockKey(2);
    f.state.addFromLibrary(QString::fromStdString("org.example.Delta"));
    // Delta replaces Charlie on dock key 2; the deck is untouched; the mode ends.
    std::vector<std::string> dock;
    for (const auto& e : f.rail().entries)
        dock.push_back(std::to_string(e.slot) + " " + e.bundleID.str());
    EXPECT_EQ(dock, (std::vector<std::string>{"0 " + A, "1 " + B, "2 org.example.Delta"}));
    // The change has to reach the stored settings too, not just the hub's copy in memory.
    EXPECT_EQ(f.t.harness.defaults->value("com.velto.mac.rail.layout"),
              UserDefaults::Value(f.t.hub().railLayout()));
    EXPECT_TRUE(f.keys().empty());
    EXPECT_EQ(f.state.railPickerSlot(), DeckPaneState::none);
    EXPECT_FALSE(f.state.appsSearchFocused());

    // The same call as before, now with no dock key waiting, so it fills the deck's first free
    // key.
    f.state.addFromLibrary(QString::fromStdString(A));
    EXPECT_EQ(f.keys(), (Keys{{0, A}}));

    // An app that no longer opens as an installed entry leaves the dock as it was, and still ends the mode.
    const auto before = f.t.hub().railLayout();
    // Takes away Bravo's desktop file alone, so the app is asked for by an identifier that no
    // longer leads to an installed app.
    f.t.harness.bundles->files.erase(test::HubHarness::appPath("Bravo"));
    f.state.chooseAppForDockKey(0);
    f.state.addFromLibrary(QString::fromStdString(B));
    EXPECT_EQ(f.t.hub().railLayout(), before);
    EXPECT_EQ(f.state.railPickerSlot(), DeckPaneState::none);
    // The failed pick does not fall back to the deck either: Bravo appears on neither.
    EXPECT_EQ(f.keys(), (Keys{{0, A}}));
    // Adding an action key does not end the mode.
    f.state.chooseAppForDockKey(1);
    f.state.addAction(Kind::playPause);
    EXPECT_EQ(f.state.railPickerSlot(), 1);
}

TEST(DeckLibraryTest, FollowMyDockMakesOneCustomPageOfTheDocksApps) {
    struct Case {
        const char* what;
        std::vector<std::string> dock;
        Keys after;
    };
    // The dock's order becomes the slot order from 0 on. An empty dock empties the deck as well,
    // rather than keeping the old keys.
    const std::vector<Case> cases{
        {"three apps", {"Charlie", "Alpha", "Bravo"}, {{0, C}, {1, A}, {2, B}}},
        {"an empty dock", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeckPaneFixture f;
        for (const auto& name : c.dock)
            f.t.harness.desktopDock->list.push_back(
                {test::HubHarness::appPath(name), std::nullopt, std::nullopt});
        // The old deck spans three pages, with slot 40 on the third (30 to 44), so keys left
        // behind on any page would be seen.
        f.setDeck({DeckPaneFixture::appKey(3, "Alpha"), DeckPaneFixture::appKey(20, "Bravo"),
                   DeckPaneFixture::actionKey(40, Kind::lockScreen)},
                  3);
        // The page shown and the selected key both lie beyond the single page that remains, so
        // seeding has to move the one and clear the other.
        f.state.setEditPage(2);
        f.state.setSelectedSlot(40);

        f.state.seedDeckFromDock();
        EXPECT_EQ(f.keys(), c.after);
        EXPECT_EQ(f.t.hub().deckLayout().source, DeckSource::custom);
        EXPECT_EQ(f.t.hub().deckLayout().pageCount, 1);
        EXPECT_EQ(f.state.editPage(), 0);
        EXPECT_EQ(f.state.selectedSlot(), DeckPaneState::none);
    }
}

} // namespace
} // namespace velto
