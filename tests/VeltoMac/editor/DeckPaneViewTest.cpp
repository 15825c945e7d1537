/*
 * Drives the deck pane in a real window with pointer, key and drop events, then checks both what
 * the QML shows and what the hub or the pane state holds. A test starts by requiring a display,
 * prepares the hub's deck, dock or rail where it needs them, and calls show(), which creates the
 * window and the pane pointer that later steps use. Items are looked up by identifier, label or
 * shown text. The view's click() settles by itself, while a change made straight on the hub or the
 * pane needs settle() before the QML is read again.
 */
#include "tests/VeltoMac/editor/DeckPaneView.h"

#include "tests/VeltoMac/editor/HelpTips.h"

#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace velto {
namespace {

using test::DeckPaneView;
using Keys = std::map<int, std::string>;
using Kind = DeckOperation::Kind;

// The identifiers that keys() reports for app keys. The fixture's helpers take the short names
// instead, so appKey(0, "Alpha") reads back as {0, A}; action keys read back with an "op:" prefix,
// as in "op:openLink".
const std::string A = "org.example.Alpha", B = "org.example.Bravo", C = "org.example.Charlie";

// Reads the label from the cell's "key" map. A slot whose cell does not exist, for example one on
// another page, gives the same empty string as a key without a label.
QString cellLabel(DeckPaneView& v, int slot) {
    QQuickItem* cell = v.find(QString("deck.cell.%1").arg(slot));
    return cell ? cell->property("key").toMap()["label"].toString() : QString();
}

// The identifiers shown now among those that start with `prefix`, in the window's order.
QStringList shownWithPrefix(DeckPaneView& v, const QString& prefix) {
    // Visibility here is stricter than isVisible(): an item of height 0 is left out, and so is one
    // inside a fully transparent parent. An item that is merely clipped or scrolled out of view
    // still counts.
    QStringList out;
    for (QQuickItem* item : test::itemsOfClass(v.window->root(), "QQuickItem")) {
        bool visible = item->isVisible() && item->height() > 0;
        // isVisible() takes no account of opacity, so the walk starts at the item itself and goes
        // up through its parents. One parent with opacity 0 hides everything below it, though the
        // children still report 1.
        for (QQuickItem* p = item; p && visible; p = p->parentItem())
            visible = p->isVisible() && p->opacity() > 0;
        // End the prefix with a dot to get only the numbered or named children: "deck.library."
        // matches the rows but neither "deck.library" nor "deck.libraryTab".
        if (visible && item->objectName().startsWith(prefix)) out << item->objectName();
    }
    return out;
}

TEST(DeckPaneViewTest, AClickOnALibraryRowPlacesItsAppAndMarksTheRow) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    // Slot 0 is taken, so the clicked app has to land in slot 1, the first free one.
    v.setDeck({DeckPaneView::appKey(0, "Alpha")});
    v.show();
    // The same row object is read again after the click, so the row has to survive the deck change
    // rather than be rebuilt by it.
    QQuickItem* row = v.find("deck.library." + QString::fromStdString(C));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->property("placed").toBool());

    v.click(row);
    EXPECT_EQ(v.keys(), (Keys{{0, A}, {1, C}}));
    EXPECT_EQ(cellLabel(v, 1), "Charlie");
    EXPECT_TRUE(row->property("placed").toBool());
}

TEST(DeckPaneViewTest, FilesDroppedFromOutsideArePlacedOnlyWhenTheyAreInstalledApps) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.setDeck({DeckPaneView::appKey(8, "Bravo")});
    v.show();
    struct Case {
        const char* what;
        QList<QUrl> urls;
        bool taken;
        Keys after;
    };
    // The cases share one view and run in order. The two refused drops must leave Bravo on key 8
    // for the case after them, so the drop that replaces it has to stay last.
    const std::vector<Case> cases{
        {"a text file", {DeckPaneView::file("/home/me/notes.txt")}, false, {{8, B}}},
        {"an entry that is not installed", {DeckPaneView::file("/tmp/Rogue.desktop")}, false, {{8, B}}},
        {"an installed app replaces the key", {DeckPaneView::fileOf("Charlie")}, true, {{8, C}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(v.dropFromOutside(v.find("deck.cell.8"), c.urls), c.taken);
        EXPECT_EQ(v.keys(), c.after);
    }
}

TEST(DeckPaneViewTest, PageControlsAddShowAndRemovePages) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.show();
    // Searches the window for the text the pane state currently gives, so a hit means that the QML
    // shows the same counter as the state.
    const auto counter = [&] { return test::textItem(v.window->root(), v.pane->pageCounter()); };
    ASSERT_TRUE(counter());
    EXPECT_EQ(v.pane->pageCounter(), "Page 1 of 1");
    EXPECT_FALSE(v.labelled("Remove last page")->isVisible());

    v.click(v.labelled("Add page"));
    EXPECT_EQ(v.pane->pageCounter(), "Page 2 of 2");
    // Slots are numbered on across pages, 15 to a page: the first page holds 0 to 14 and the
    // second starts at 15. Finding 15 but not 0 shows that only the current page has cells.
    EXPECT_TRUE(v.find("deck.cell.15")) << "the new page is shown";
    EXPECT_FALSE(v.find("deck.cell.0"));

    v.click(v.labelled("Previous page"));
    EXPECT_EQ(v.pane->pageCounter(), "Page 1 of 2");
    v.click(v.labelled("Previous page"));
    EXPECT_EQ(v.pane->pageCounter(), "Page 1 of 2") << "previous stops at the first page";

    // A key on the last page keeps the page: the button stays, says why and does nothing.
    v.setDeck({DeckPaneView::appKey(20, "Alpha")}, 2);
    // The deck was set on the hub, not by a click, so the pane needs a turn of the event loop
    // before its button reflects the key in slot 20.
    v.settle();
    QQuickItem* remove = v.labelled("Remove last page");
    EXPECT_FALSE(remove->property("available").toBool());
    EXPECT_EQ(remove->property("help").toString(), "Empty the last page to remove it.");
    v.click(remove);
    // Checks the hub's own page count, as the counter text alone would not prove that the layout
    // was left untouched.
    EXPECT_EQ(v.t.hub().deckLayout().pageCount, 2);

    // The first page is still shown, so cell 20 exists only after moving to the second. Clearing
    // that key empties the last page, and removing the page must then bring the view back to the
    // first.
    v.click(v.labelled("Next page"));
    v.click(v.find("deck.cell.20"));
    v.pane->clearKey(20);
    v.settle();
    EXPECT_EQ(remove->property("help").toString(), "Remove the last page.");
    v.click(remove);
    EXPECT_EQ(v.pane->pageCounter(), "Page 1 of 1");
    EXPECT_TRUE(v.find("deck.cell.0"));
}

TEST(DeckPaneViewTest, AClickSelectsAFilledKeyAndItsRemoveButtonShowsWhileHovered) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.setDeck({DeckPaneView::appKey(0, "Alpha"), DeckPaneView::actionKey(1, Kind::openLink)});
    v.show();
    v.click(v.find("deck.cell.1"));
    EXPECT_EQ(v.pane->selectedSlot(), 1);
    // An action key sets both the selected slot and the action slot; the click on empty key 5
    // further down clears the selection to none.
    EXPECT_EQ(v.pane->selectedActionSlot(), 1);
    v.click(v.find("deck.cell.0"));
    EXPECT_EQ(v.pane->selectionName(), "Alpha");
    v.click(v.find("deck.cell.5"));
    EXPECT_EQ(v.pane->selectedSlot(), DeckPaneState::none);

    // The pointer over the app key shows its remove button in the top-trailing corner; a click on it
    // empties the key.
    QQuickItem* cell = v.find("deck.cell.0");
    // Points well away from the top-trailing corner, so it is hovering the cell that brings up the
    // button, not hovering the button's own place.
    QTest::mouseMove(&v.window->view(), cell->mapToScene(QPointF(10, 40)).toPoint());
    v.settle();
    ASSERT_TRUE(cell->property("showsRemoveButton").toBool());
    QTest::mouseClick(&v.window->view(), Qt::LeftButton, {},
                      cell->mapToScene(QPointF(cell->width() - 3 - 6, 3 + 6)).toPoint());
    v.settle();
    // The other key stays in slot 1: emptying a key does not move later keys forward.
    EXPECT_EQ(v.keys(), (Keys{{1, "op:openLink"}}));
    EXPECT_FALSE(cell->property("showsRemoveButton").toBool()) << "an empty key has none";
}

TEST(DeckPaneViewTest, ASliderPickerWritesItsSideOfTheHubsChoice) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.show();
    v.click(test::textItem(v.window->root(), "Sliders"));
    QQuickItem* box = v.find("deck.sliderLibrary");
    ASSERT_TRUE(box && box->isVisible());
    // The pickers come in left-to-right order, so index 0 is the left slider, the one stored under
    // "sliderLeft".
    const auto pickers = test::itemsOfClass(box, "QQuickComboBox");
    ASSERT_EQ(pickers.size(), 2u);
    EXPECT_EQ(pickers[0]->property("displayText").toString(), "Brightness");
    EXPECT_EQ(pickers[1]->property("displayText").toString(), "Volume");

    v.click(pickers[0]);
    // Waits longer than the usual 40 ms so that the picker's list is open before its rows are
    // looked up.
    v.settle(200);
    QQuickItem* none = nullptr;
    // A popup is placed in the window's overlay, not under the pane's root, so the search starts
    // from the window's content item. If no row reads "None", click() records the failure for the
    // null item.
    for (QQuickItem* item : test::itemsOfClass(v.window->view().contentItem(), "QQuickItemDelegate"))
        if (item->property("text").toString() == "None") none = item;
    v.click(none);
    EXPECT_EQ(v.t.hub().sliderChoice(),
              (VeltoServer::SliderChoice{std::nullopt, SliderSetMessage::Kind::volume}));
    // Choosing None stores the value 255 instead of leaving the entry out. The right side keeps
    // volume, as the check above shows.
    EXPECT_EQ(v.t.harness.defaults->value("com.velto.mac.sliderLeft"), 255);
    EXPECT_EQ(pickers[0]->property("displayText").toString(), "None");
}

TEST(DeckPaneViewTest, TypingInTheSearchFiltersTheActionsByGroupAndKeepsTheTextForApps) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.show();
    v.click(test::textItem(v.window->root(), "Actions"));
    v.click(v.find("deck.search"));
    // Key events go to whatever has the focus, hence the click on the field first. The capitals
    // also check that the search ignores case.
    for (const char c : std::string("MUTE"))
        QTest::keyClick(&v.window->view(), c);
    v.settle();
    EXPECT_EQ(v.pane->search(), "MUTE");
    EXPECT_EQ(shownWithPrefix(v, "deck.action."),
              (QStringList{"deck.action.muteMicrophone", "deck.action.muteOutput"}));
    EXPECT_TRUE(test::textItem(v.window->root(), "Live and streaming"));
    EXPECT_TRUE(test::textItem(v.window->root(), "Search actions"));

    // A click on a row adds the action to the first free key and selects it.
    v.click(v.find("deck.action.muteOutput"));
    EXPECT_EQ(v.keys(), (Keys{{0, "op:muteOutput"}}));
    EXPECT_EQ(v.pane->selectedSlot(), 0);

    v.click(test::textItem(v.window->root(), "Apps"));
    EXPECT_EQ(v.find("deck.search")->property("text").toString(), "MUTE");
    EXPECT_TRUE(test::textItem(v.window->root(), "Search apps"));
    // The kept text filters the apps too, and none of the installed ones matches "MUTE", so the
    // list is empty.
    EXPECT_TRUE(shownWithPrefix(v, "deck.library.").isEmpty());
}

TEST(DeckPaneViewTest, FollowMyDockReplacesTheDeckWithTheDocksApps) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    // The dock's order is deliberately not alphabetical: Bravo must come out on key 0 and Alpha on
    // key 1.
    for (const auto* name : {"Bravo", "Alpha"})
        v.t.harness.desktopDock->list.push_back(
            {test::HubHarness::appPath(name), std::nullopt, std::nullopt});
    // Keys on both pages show that seeding replaces the whole deck: slots 3 and 17 are both
    // emptied and the count drops from two pages to one.
    v.setDeck({DeckPaneView::appKey(3, "Charlie"), DeckPaneView::appKey(17, "Charlie")}, 2);
    v.show();
    v.click(test::textItem(v.window->root(), "My Dock"));
    ASSERT_TRUE(v.find("deck.dockLibrary"));
    v.click(v.find("deck.seedFromDock"));
    EXPECT_EQ(v.keys(), (Keys{{0, B}, {1, A}}));
    EXPECT_EQ(v.pane->pageCounter(), "Page 1 of 1");
}

// Openbox, XFCE, i3, Sway: no favourites to read. The click would only have emptied the deck.
TEST(DeckPaneViewTest, WhereNoFavouritesCanBeReadFollowMyDockLeavesTheDeckAndSaysWhy) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.t.harness.desktopDock->canRead = false;
    v.setDeck({DeckPaneView::appKey(3, "Charlie"), DeckPaneView::actionKey(17, Kind::lockScreen)}, 2);
    v.show();
    v.click(test::textItem(v.window->root(), "My Dock"));
    QQuickItem* why = v.find("deck.dockProblem");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->isVisible());
    EXPECT_TRUE(why->property("text").toString().contains("no favourites"))
        << why->property("text").toString().toStdString();
    EXPECT_FALSE(v.find("deck.seedFromDock")->isEnabled());
    test::saveScreenshot(v.window->view().grabWindow(), "deck-library-no-favourites");
    v.click(v.find("deck.seedFromDock"));
    // A disabled button swallows the click, so that alone would not test the pane. The direct call
    // checks that the pane itself refuses to seed when the favourites cannot be read.
    v.pane->seedDeckFromDock();
    v.settle();
    EXPECT_EQ(v.keys(), (Keys{{3, C}, {17, "op:lockScreen"}}));
    EXPECT_EQ(v.pane->pageCounter(), "Page 1 of 2");
}

TEST(DeckPaneViewTest, APickedDockKeyTakesTheNextClickedAppAndTheSearchFieldLetsGo) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.show();
    v.click(test::textItem(v.window->root(), "Actions"));
    // Starting from the Actions tab shows that choosing an app for a dock key brings the app
    // library back and puts the focus in its search field.
    v.pane->chooseAppForDockKey(0);
    v.settle();
    QQuickItem* search = v.find("deck.search");
    EXPECT_TRUE(search->hasActiveFocus());
    EXPECT_TRUE(v.find("deck.library"));

    v.click(v.find("deck.library." + QString::fromStdString(B)));
    ASSERT_EQ(v.rail().entries.size(), 1u);
    EXPECT_EQ(v.rail().entries[0].bundleID.str(), B);
    // The picked app goes to the rail only; the same click without a pending dock key would have
    // filled a deck key.
    EXPECT_TRUE(v.keys().empty());
    EXPECT_FALSE(search->hasActiveFocus());
}

TEST(DeckPaneViewTest, ControlsCarryTheirIdentifiers) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.show();
    QStringList cells;
    for (int slot = 0; slot < 15; ++slot)
        cells << QString("deck.cell.%1").arg(slot);
    // Compares the whole list, so an extra, missing or misplaced cell fails, not just a wrong
    // name.
    EXPECT_EQ(shownWithPrefix(v, "deck.cell."), cells);
    for (const char* id : {"deck.grid", "deck.libraryTab", "deck.search", "deck.library"})
        EXPECT_TRUE(v.find(id)) << id;
    EXPECT_EQ(shownWithPrefix(v, "deck.library."),
              (QStringList{"deck.library.org.example.Alpha", "deck.library.org.example.Bravo",
                           "deck.library.org.example.Charlie", "deck.library.org.example.Delta"}));
    const std::vector<std::pair<const char*, QStringList>> tabs{
        {"Actions", {"deck.actionLibrary"}},
        {"Sliders", {"deck.sliderLibrary"}},
        {"My Dock", {"deck.dockLibrary", "deck.seedFromDock"}},
    };
    for (const auto& [tab, ids] : tabs) {
        v.click(test::textItem(v.window->root(), tab));
        for (const auto& id : ids)
            EXPECT_FALSE(shownWithPrefix(v, id).isEmpty()) << id.toStdString();
        // The two sides must agree: on Actions the field is shown, so both are false; on Sliders
        // and My Dock it is hidden, so both are true.
        EXPECT_TRUE(shownWithPrefix(v, "deck.search").isEmpty() == (std::string(tab) != "Actions")) << tab;
    }
}

// Each help tip is the editor's dark tag and says what the control under the pointer is for; the shortcut
// recorder's says what to do while it records.
TEST(DeckPaneViewTest, HelpTipsAreDarkTagsSayingWhatEachControlIsFor) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.setDeck({DeckPaneView::appKey(0, "Alpha")});
    // A custom rail with a single entry gives one filled cell and one empty cell, whose tips
    // differ: the app's name on cell 0 and the invitation to choose or drop an app on cell 1.
    RailLayout dock;
    dock.source = RailSource::custom;
    dock.entries = {DeckPaneView::appKey(0, "Bravo")};
    v.t.hub().setRailLayout(UserDefaults::Value(dock));
    v.show(900);
    v.click(v.find("deck.cell.0"));
    auto& window = v.window->view();
    // Moves the pointer to the window's corner first and waits until no tip is left, so that a tip
    // from the previous control cannot pass for the new one.
    const auto hover = [&](QQuickItem* item) {
        QTest::mouseMove(&window, QPoint(2, 2));
        ASSERT_TRUE(test::spinUntil([&] { return test::shownTips(window).empty(); }));
        QTest::mouseMove(&window, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    QQuickItem* recorder = v.find("deck.gestures.record");
    const std::vector<std::pair<QQuickItem*, QString>> cases{
        {v.find("deck.cell.0"), "Alpha"},
        {v.find("rail.sourcePicker"), "Which apps the phone keeps in this dock."},
        {v.find("rail.positionPicker"), "Where the dock sits on the phone."},
        {test::titled(v.window->root(), "Show dock in portrait"), "Show dock in portrait"},
        {v.find("rail.cell.0"), "Bravo"},
        {v.find("rail.cell.1"), "Choose or drop an app here"},
        {v.find("deck.gestures.suggest"),
         "Four exits that work on any app: a new window, hide, next window, and peek."},
        {recorder, "Record your own shortcut"},
    };
    for (const auto& [item, text] : cases) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(item);
        hover(item);
        // Comparing against a one-element list also fails when a second tip is showing beside the
        // expected one.
        EXPECT_EQ(test::waitForTip(window, text), (std::vector<test::ShownTip>{{text, true}}));
        if (item->objectName() == "rail.cell.1" || item->objectName() == "deck.gestures.suggest")
            test::saveScreenshot(window.grabWindow(), "deckpane-tip-" + item->objectName());
    }

    // The recorder is the last case above, so the pointer already rests on it. The tip has to
    // change its text while the pointer stays there; a case added after the recorder would break
    // that.
    QTest::mouseClick(&window, Qt::LeftButton, {},
                      recorder->mapToScene(QPointF(recorder->width() / 2, recorder->height() / 2)).toPoint());
    ASSERT_TRUE(recorder->property("recording").toBool());
    const QString recording = "Press the keys you want, or Escape to cancel";
    EXPECT_EQ(test::waitForTip(window, recording), (std::vector<test::ShownTip>{{recording, true}}));
    test::saveScreenshot(window.grabWindow(), "deckpane-recorder-tip");
}

// With a short side panel the library sets the card's height: it keeps it whichever tab is shown.
TEST(DeckPaneViewTest, ThePaneKeepsItsHeightOnEveryLibraryTab) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.setDeck({DeckPaneView::actionKey(0, Kind::playPause)});
    v.show(900);
    v.click(v.find("deck.cell.0"));
    // Measured on the tab the pane opens with, then compared on the other three. The implicit
    // height is what the content asks for, whereas the window stays at the 900 given to show().
    const qreal height = v.window->root()->implicitHeight();
    for (const auto tab : {DeckPaneState::actions, DeckPaneState::sliders, DeckPaneState::dock}) {
        v.pane->setLibraryTab(tab);
        v.settle();
        EXPECT_EQ(v.window->root()->implicitHeight(), height) << tab;
    }
}

// The side panel follows the selection from one action key to the next: the header's icon is drawn with
// the first frame, and each key's app search starts empty.
TEST(DeckPaneViewTest, AnotherActionKeyShowsItsIconAtOnceAndAnEmptyAppSearch) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneView v;
    v.setDeck({DeckPaneView::actionKey(0, Kind::launchApps), DeckPaneView::actionKey(1, Kind::launchApps),
               DeckPaneView::actionKey(2, Kind::openLink)});
    v.show();
    // How much of the header's icon square stands out from its plate: none while the icon is not drawn.
    const auto iconInk = [&] {
        QQuickItem* header = v.find("deck.operation.header");
        const QImage shot = v.window->view().grabWindow();
        const QPoint corner = header->mapToScene(QPointF(8, 8)).toPoint();
        const QColor plate = shot.pixelColor(header->mapToScene(QPointF(4, 4)).toPoint());
        int inked = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                const QColor c = shot.pixelColor(corner + QPoint(x, y));
                inked += std::abs(c.lightness() - plate.lightness()) > 24;
            }
        return inked / 1600.0;
    };
    // The frame drawn right after the selection changes, before anything else has run.
    for (const int slot : {2, 0}) {
        // There is deliberately no settle() here: it would give a late icon time to load and hide
        // the delay. Going to slot 2 and then 0 changes the kind of action each time, and leaves a
        // launchApps key selected for the search below.
        v.pane->setSelectedSlot(slot);
        EXPECT_GT(iconInk(), 0.05) << slot;
    }

    QQuickItem* search = v.find("deck.operation.search");
    ASSERT_TRUE(search);
    v.click(search);
    for (const char c : std::string("cha"))
        QTest::keyClick(&v.window->view(), c);
    v.settle();
    EXPECT_EQ(shownWithPrefix(v, "deck.operation.app."),
              (QStringList{"deck.operation.app.org.example.Charlie"}));

    // Key 1 has the same kind of action as key 0, so text left in the field would carry over most
    // easily here. The field is looked up afresh, and all four installed apps must be listed
    // again.
    v.click(v.find("deck.cell.1"));
    EXPECT_EQ(v.find("deck.operation.search")->property("text").toString(), "");
    EXPECT_EQ(shownWithPrefix(v, "deck.operation.app.").size(), 4);
}

} // namespace
} // namespace velto
