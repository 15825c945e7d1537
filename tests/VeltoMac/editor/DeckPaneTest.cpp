/*
 * Checks the deck pane's state without drawing it: drops, drag markers, paging, selection, the key
 * grid, slider choices and the app scan. Tests call DeckPaneState as the interface would, then
 * compare both its own properties and what reached the hub, which holds the layout. Slots count
 * through the whole deck, 15 to a page, so slot 16 is the second key of page 1, with pages counted
 * from zero. Most tables build a new fixture for each row; the slider table carries its state from
 * row to row.
 */
#include "VeltoMac/editor/DeckPaneState.h"
#include "tests/VeltoMac/editor/DeckPaneFixture.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace velto {
namespace {

using test::DeckPaneFixture;
using Keys = std::map<int, std::string>;
using Kind = DeckOperation::Kind;

const std::string A = "org.example.Alpha", B = "org.example.Bravo", C = "org.example.Charlie",
                  D = "org.example.Delta";

// Keys 3 Alpha, 8 Bravo, 9 a microphone mute.
struct DropCase {
    const char* what;
    // Slot marked as being dragged before the drop, or -1 in the rows that start without a marked
    // key.
    int marker;
    std::vector<QUrl> urls;
    int slot;
    // What dropOnDeck must return; the refused rows also expect the deck unchanged.
    bool taken;
    Keys after;
};

// A marker turns a drop into a move only if the marked key holds the dropped app. With marker 3
// and Alpha's file on slot 8, Alpha goes to 8 and Bravo to 3. With marker 8, which holds Bravo,
// the same file on slot 0 makes a second Alpha there and leaves slot 3 alone.
TEST(DeckPaneTest, DropsMoveMarkedKeysPlaceInstalledAppsAndRefuseEverythingElse) {
    const QUrl alpha = DeckPaneFixture::fileOf("Alpha"), charlie = DeckPaneFixture::fileOf("Charlie"),
               delta = DeckPaneFixture::fileOf("Delta");
    const Keys before{{3, A}, {8, B}, {9, "op:muteMicrophone"}};
    // Slot 60 in the last row is the first one past four full pages of 15, whose slots run from 0
    // to 59.
    const std::vector<DropCase> cases{
        {"a key onto an empty key moves", 3, {alpha}, 7, true, {{7, A}, {8, B}, {9, "op:muteMicrophone"}}},
        {"onto an app key swaps", 3, {alpha}, 8, true, {{3, B}, {8, A}, {9, "op:muteMicrophone"}}},
        {"onto an action key swaps", 3, {alpha}, 9, true, {{3, "op:muteMicrophone"}, {8, B}, {9, A}}},
        {"onto itself is taken and changes nothing", 3, {alpha}, 3, true, before},
        {"a left-over marker moves the key when its file comes back",
         3,
         {alpha},
         12,
         true,
         {{8, B}, {9, "op:muteMicrophone"}, {12, A}}},
        {"a new app replaces a key", -1, {charlie}, 8, true, {{3, A}, {8, C}, {9, "op:muteMicrophone"}}},
        {"a new app replaces an action key", -1, {charlie}, 9, true, {{3, A}, {8, B}, {9, C}}},
        {"a marked key's app from elsewhere is copied when the marker is another key's",
         8,
         {alpha},
         0,
         true,
         {{0, A}, {3, A}, {8, B}, {9, "op:muteMicrophone"}}},
        {"of several apps only the first is placed",
         -1,
         {charlie, delta},
         0,
         true,
         {{0, C}, {3, A}, {8, B}, {9, "op:muteMicrophone"}}},
        {"no URL", 3, {}, 0, false, before},
        {"a text file", 3, {DeckPaneFixture::file("/home/me/notes.txt")}, 0, false, before},
        {"a folder", -1, {DeckPaneFixture::file("/home/me/")}, 0, false, before},
        {"an entry that is not installed",
         -1,
         {DeckPaneFixture::file("/tmp/Rogue.desktop")},
         0,
         false,
         before},
        {"a web link", -1, {QUrl("https://example.org/apps/Alpha.desktop")}, 0, false, before},
        {"a slot beyond the deck", -1, {charlie}, 60, false, before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row keeps a move in one from changing the deck the next starts
        // with.
        DeckPaneFixture f;
        f.setDeck({DeckPaneFixture::appKey(3, "Alpha"), DeckPaneFixture::appKey(8, "Bravo"),
                   DeckPaneFixture::actionKey(9, Kind::muteMicrophone)},
                  2);
        f.state.setDraggingSlot(c.marker);
        // The dock marker and the selection get real values first, so a drop that reset either
        // would be noticed below.
        f.state.setDraggingRailSlot(2);
        f.state.setSelectedSlot(8);
        const RailLayout rail = f.rail();

        EXPECT_EQ(f.state.dropOnDeck(QList<QUrl>(c.urls.begin(), c.urls.end()), c.slot), c.taken);
        EXPECT_EQ(f.keys(), c.after);
        // Every drop ends the key's drag; nothing else moves.
        EXPECT_EQ(f.state.draggingSlot(), DeckPaneState::none);
        EXPECT_EQ(f.state.draggingRailSlot(), 2);
        EXPECT_EQ(f.state.selectedSlot(), 8);
        EXPECT_EQ(f.rail(), rail);
    }
}

// The markers exclude each other because a drop reads them to choose between moving a key and
// placing an app. A library drag must clear a left-over one, or dropping an app that the marked
// key also holds would move that key.
TEST(DeckPaneTest, ADragStartMarksTheKeyAndALibraryDragClearsBothMarkers) {
    DeckPaneFixture f;
    f.state.setDraggingRailSlot(1);
    f.state.beginDeckDrag(4);
    EXPECT_EQ(f.state.draggingSlot(), 4);
    EXPECT_EQ(f.state.draggingRailSlot(), DeckPaneState::none);
    // Set again because beginDeckDrag has just cleared it; otherwise the last check would pass
    // without beginLibraryDrag doing anything.
    f.state.setDraggingRailSlot(1);
    f.state.beginLibraryDrag();
    EXPECT_EQ(f.state.draggingSlot(), DeckPaneState::none);
    EXPECT_EQ(f.state.draggingRailSlot(), DeckPaneState::none);
}

// One deck and the page shown, with the controls expected for them. The page counts from zero
// while the counter text counts from one.
struct PageCase {
    const char* what;
    int pages;
    std::vector<DeckEntry> entries;
    int page;
    QString counter;
    // The last of these depends on the deck's final page, not the page shown: with three pages,
    // slot 40 lies on page 2 (40 / 15) and counts even while page 1 is open.
    bool previous, next, addShown, removeShown, lastPageHoldsEntry;
};

TEST(DeckPaneTest, PageControlsFollowThePageCountAndTheLastPage) {
    // Slots 14 and 15 sit on either side of the page boundary: the first leaves the second page
    // empty, the other fills its first key.
    const std::vector<PageCase> cases{
        {"one page", 1, {}, 0, "Page 1 of 1", false, false, true, false, false},
        {"first of two, the second empty",
         2,
         {DeckPaneFixture::appKey(14, "Alpha")},
         0,
         "Page 1 of 2",
         false,
         true,
         true,
         true,
         false},
        {"second of two holding a key",
         2,
         {DeckPaneFixture::appKey(15, "Alpha")},
         1,
         "Page 2 of 2",
         true,
         false,
         true,
         true,
         true},
        // A key whose app is gone still holds its page.
        {"an unresolvable key holds the last page",
         3,
         {DeckEntry{40, "/apps/Gone.desktop", "org.example.Gone", std::nullopt}},
         1,
         "Page 2 of 3",
         true,
         true,
         true,
         true,
         true},
        {"four pages", 4, {}, 3, "Page 4 of 4", true, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeckPaneFixture f;
        f.setDeck(c.entries, c.pages);
        f.state.setEditPage(c.page);
        EXPECT_EQ(f.state.pageCounter(), c.counter);
        EXPECT_EQ(f.state.canShowPreviousPage(), c.previous);
        EXPECT_EQ(f.state.canShowNextPage(), c.next);
        EXPECT_EQ(f.state.showsAddPage(), c.addShown);
        EXPECT_EQ(f.state.showsRemovePage(), c.removeShown);
        EXPECT_EQ(f.state.lastPageHoldsEntry(), c.lastPageHoldsEntry);
        EXPECT_EQ(f.state.removePageHelp(),
                  c.lastPageHoldsEntry ? "Empty the last page to remove it." : "Remove the last page.");
    }
}

TEST(DeckPaneTest, AddingAndRemovingPagesShowsTheRightPageAndNeverDropsKeys) {
    DeckPaneFixture f;
    // Slot 2 is on the first page, so the selection still points at an existing slot after the
    // second page goes.
    f.state.setSelectedSlot(2);
    f.state.addPage();
    EXPECT_EQ(f.t.hub().deckLayout().pageCount, 2);
    EXPECT_EQ(f.state.editPage(), 1);
    EXPECT_EQ(f.state.pageCounter(), "Page 2 of 2");

    // Slot 16 falls on the second page, which blocks its removal until clearKey empties it.
    f.setDeck({DeckPaneFixture::appKey(16, "Alpha")}, 2);
    f.state.removeLastPage();
    EXPECT_EQ(f.t.hub().deckLayout().pageCount, 2) << "a page with a key stays";

    f.state.clearKey(16);
    f.state.removeLastPage();
    EXPECT_EQ(f.t.hub().deckLayout().pageCount, 1);
    // The page shown was the one removed, so the view falls back to the page before it.
    EXPECT_EQ(f.state.editPage(), 0);
    EXPECT_EQ(f.state.selectedSlot(), 2) << "page edits leave the selection";

    // Previous and next stop at the ends.
    f.state.showPreviousPage();
    EXPECT_EQ(f.state.editPage(), 0);
    // From page 0, three steps reach page 3 and the last two of the five must do nothing. With
    // four pages addPage must leave the count alone too.
    f.setDeck({}, 4);
    for (int i = 0; i < 5; ++i)
        f.state.showNextPage();
    EXPECT_EQ(f.state.editPage(), 3);
    f.state.addPage();
    EXPECT_EQ(f.t.hub().deckLayout().pageCount, 4);
}

TEST(DeckPaneTest, TapsSelectFilledKeysAndTheSidePanelFollowsTheSelection) {
    DeckPaneFixture f;
    // One key of each sort: an installed app, an action, and an app the fixture never installed.
    f.setDeck({DeckPaneFixture::appKey(0, "Alpha"), DeckPaneFixture::actionKey(1, Kind::openLink),
               DeckEntry{2, "/apps/Gone.desktop", "org.example.Gone", std::nullopt}});
    // Nothing selected: the gestures of all apps.
    EXPECT_EQ(f.state.selectedActionSlot(), DeckPaneState::none);
    EXPECT_EQ(f.state.selectionBundleID(), "");

    f.state.tapKey(0);
    EXPECT_EQ(f.state.selectedSlot(), 0);
    EXPECT_EQ(f.state.selectionBundleID(), QString::fromStdString(A));
    EXPECT_EQ(f.state.selectionName(), "Alpha");
    EXPECT_EQ(f.state.selectedActionSlot(), DeckPaneState::none);

    f.state.tapKey(1);
    EXPECT_EQ(f.state.selectedActionSlot(), 1);
    EXPECT_EQ(f.state.selectionBundleID(), "");
    f.state.tapKey(1);
    EXPECT_EQ(f.state.selectedSlot(), DeckPaneState::none) << "a second tap deselects";

    // Slot 2 has an entry whose app cannot be found and slot 5 has no entry; a tap treats both as
    // unfilled. Slot 0 is selected anew each round so that there is a selection to clear.
    for (int slot : {2, 5}) {
        f.state.setSelectedSlot(0);
        f.state.tapKey(slot);
        EXPECT_EQ(f.state.selectedSlot(), DeckPaneState::none) << "an unfilled key clears the selection";
    }

    // The action key editor's remove button takes the key and the selection.
    f.state.setSelectedSlot(1);
    f.state.removeActionKey(1);
    // The entry for the missing app stays in the layout, although taps treat it as unfilled.
    EXPECT_EQ(f.keys(), (Keys{{0, A}, {2, "org.example.Gone"}}));
    EXPECT_EQ(f.state.selectedSlot(), DeckPaneState::none);

    // A key's own remove button leaves the selection on its empty key; an app dropped there is selected.
    f.state.setSelectedSlot(0);
    f.state.clearKey(0);
    EXPECT_EQ(f.state.selectedSlot(), 0);
    EXPECT_EQ(f.state.selectionBundleID(), "");
    // The selection remains on slot 0, but the grid marks a key as selected only while it is
    // filled, so the mark returns with the drop of Bravo.
    EXPECT_FALSE(f.state.keys()[0].toMap()["selected"].toBool());
    EXPECT_TRUE(f.state.dropOnDeck({DeckPaneFixture::fileOf("Bravo")}, 0));
    EXPECT_TRUE(f.state.keys()[0].toMap()["selected"].toBool());
    EXPECT_EQ(f.state.selectionName(), "Bravo");
}

TEST(DeckPaneTest, TheGridListsThePageShownWithWhatEachKeyHolds) {
    DeckPaneFixture f;
    // Slots 15 to 18 are the first four keys of page 1. The link action is given no value, which
    // makes it incomplete, while play / pause needs none.
    f.setDeck({DeckPaneFixture::appKey(15, "Alpha"), DeckPaneFixture::actionKey(16, Kind::openLink),
               DeckPaneFixture::actionKey(17, Kind::playPause),
               DeckEntry{18, "/apps/Gone.desktop", "org.example.Gone", std::nullopt}},
              2);
    f.state.setEditPage(1);
    const QVariantList keys = f.state.keys();
    ASSERT_EQ(keys.size(), 15);
    struct Expected {
        // Position within the page shown; the slot is 15 more, and an empty key's label is one
        // more again, so index 3 is slot 18 and reads "Empty key 19".
        int index;
        const char* face;
        const char* label;
        bool incomplete;
        QString url;
    };
    const std::vector<Expected> expected{
        {0, "app", "Alpha", false, DeckPaneFixture::fileOf("Alpha").toString()},
        {1, "action", "Open link", true, ""},
        {2, "action", "Play / pause", false, ""},
        {3, "empty", "Empty key 19", false, ""},
        {14, "empty", "Empty key 30", false, ""},
    };
    for (const auto& e : expected) {
        const auto key = keys[e.index].toMap();
        SCOPED_TRACE(e.label);
        EXPECT_EQ(key["slot"].toInt(), 15 + e.index);
        EXPECT_EQ(key["identifier"].toString(), QString("deck.cell.%1").arg(15 + e.index));
        EXPECT_EQ(key["face"].toString(), e.face);
        EXPECT_EQ(key["label"].toString(), e.label);
        EXPECT_EQ(key["incomplete"].toBool(), e.incomplete);
        EXPECT_EQ(key["url"].toString(), e.url) << "only a key with an app is dragged";
    }
}

// Each choice must change its own side, keep the other, and store both in the defaults. The rows
// build on one another: the third turns the right side to music volume while the left keeps the
// volume chosen in the second.
TEST(DeckPaneTest, SliderPickersWriteOneSideOfTheHubsChoice) {
    DeckPaneFixture f;
    using K = SliderSetMessage::Kind;
    struct Case {
        // Side 0 is the left slider and 1 the right. The tag is the kind's number, or -1 for no
        // slider.
        int side, tag;
        std::optional<K> left, right;
        // Stored numbers match the kinds' own, with 255 for no slider. Tag 7 in the last row ends
        // the same way as -1: no choice, stored as 255 and read back as -1.
        int storedLeft, storedRight;
    };
    // From the shipped brightness and volume.
    const std::vector<Case> cases{
        {0, -1, std::nullopt, K::volume, 255, 0}, {0, 0, K::volume, K::volume, 0, 0},
        {1, 3, K::volume, K::musicVolume, 0, 3},  {1, 2, K::volume, K::micGain, 0, 2},
        {0, 1, K::brightness, K::micGain, 1, 2},  {1, 7, K::brightness, std::nullopt, 1, 255},
    };
    for (const auto& c : cases) {
        f.state.chooseSlider(c.side, c.tag);
        EXPECT_EQ(f.t.hub().sliderChoice(), (VeltoServer::SliderChoice{c.left, c.right}));
        EXPECT_EQ(f.state.leftSliderTag(), c.left ? int(*c.left) : -1);
        EXPECT_EQ(f.state.rightSliderTag(), c.right ? int(*c.right) : -1);
        EXPECT_EQ(f.t.harness.defaults->value("com.velto.mac.sliderLeft"), c.storedLeft);
        EXPECT_EQ(f.t.harness.defaults->value("com.velto.mac.sliderRight"), c.storedRight);
    }
    // Without a phone no level has been read: the previews show their kinds alone.
    EXPECT_TRUE(std::isnan(f.state.leftSliderValue()));
    EXPECT_TRUE(std::isnan(f.state.rightSliderValue()));
    EXPECT_EQ(f.state.sliderOptionList().size(), 5);
}

// The scan must leave the calling thread free, yet change the list only from that thread's event
// loop.
TEST(DeckPaneTest, TheAppScanRunsOnAWorkerAndLandsOnTheStatesThread) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneFixture f;
    // Atomic because the scan's thread writes it and the test's thread reads it.
    std::atomic<bool> onWorker = false;
    const QThread* main = QThread::currentThread();
    // A second editor whose scan tells where it ran.
    EditorHub::Ports ports;
    // The second editor borrows the fixture's hub and bundles, so the fixture is declared first
    // and outlives it.
    ports.hub = f.t.editor->hub();
    ports.bundles = f.t.editor->bundles();
    ports.scanApps = [&] {
        onWorker = QThread::currentThread() != main;
        return std::vector<InstalledApps::App>{DeckPaneFixture::app("Delta")};
    };
    EditorHub editor(std::move(ports));
    DeckPaneState state;
    state.setEditor(&editor);
    // Starting with Alpha shows that the scan's Delta replaces the old list instead of being added
    // to it.
    state.setLibrary({DeckPaneFixture::app("Alpha")});

    state.loadLibrary();
    EXPECT_TRUE(state.scanning());
    // The previous list stays until the scan's result comes back through the event loop.
    EXPECT_EQ(state.library().size(), 1u);
    // Waiting has to run the event loop, since blocking this thread would keep the result from
    // being delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.scanning(); }, 5000));
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(state.library(), (std::vector<InstalledApps::App>{DeckPaneFixture::app("Delta")}));
}

} // namespace
} // namespace velto
