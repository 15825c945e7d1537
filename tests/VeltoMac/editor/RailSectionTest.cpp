// The deck pane's trackpad dock section: its edits through the model (orientation buttons, drops, moves,
// removal, picks) and its view hosted in a window and driven with the pointer, over a hub on virtual time.

#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMac/editor/RailSectionModel.h"
#include "tests/VeltoMac/editor/DeckPaneView.h"
#include "tests/VeltoMac/editor/EditorTestHub.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/SimulatedPhone.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

using test::HubHarness;

// Apps with real desktop entries, so the keys show their theme icons.
const std::vector<std::pair<std::string, std::string>> kApps{
    {"Atlas", "accessories-dictionary"}, {"Books", "accessories-text-editor"},
    {"Clock", "appointment-soon"},       {"Draw", "applications-graphics"},
    {"Edit", "accessories-text-editor"}, {"Files", "system-file-manager"},
};

// A test hub whose fake applications have real desktop files in a temporary directory, with the
// section's model and pane state beside it. The members go in reverse order, so the model is gone
// before the state and the hub it points to, and the files outlast all three.
struct RailSectionFixture : ::testing::Test {
    RailSectionFixture() {
        for (const auto& [name, icon] : kApps) {
            const QString path = apps.filePath(QString::fromStdString(name) + ".desktop");
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=true\nIcon=%2\n")
                           .arg(QString::fromStdString(name), QString::fromStdString(icon))
                           .toUtf8());
            // Each app is registered both ways: this map leads from a file to the app in it, as a
            // dropped file needs, and the one below from an identifier to its installed path. Both
            // use the exact string of pathOf(), so a URL made by urlOf() finds the same app.
            t.harness.bundles->files[pathOf(name)] =
                AppBundles::Bundle{HubHarness::appID(name), std::nullopt, std::nullopt, name};
            t.harness.bundles->installed[HubHarness::appID(name)] = pathOf(name);
        }
    }

    // Builds the hub, then joins the model to it and to the pane state. It comes first in a test,
    // before store(), stored() or keys(), which go through the hub; only what the hub should find
    // at its start, such as recorded usage, is set up earlier.
    EditorHub& made() {
        auto& editor = t.make();
        model.setHub(&editor);
        model.setPaneState(&state);
        return editor;
    }
    std::string pathOf(const std::string& name) const {
        return QDir(apps.path()).filePath(QString::fromStdString(name) + ".desktop").toStdString();
    }
    QUrl urlOf(const std::string& name) const {
        return QUrl::fromLocalFile(QString::fromStdString(pathOf(name)));
    }
    // A key that agrees with the registered app in both path and identifier. A test of a stale
    // path has to build its entry by hand.
    DeckEntry entry(uint8_t slot, const std::string& name) const {
        return DeckEntry{slot, pathOf(name), HubHarness::appID(name), std::nullopt};
    }
    // Writes the layout straight to the hub, past the model, and then drains the log, so that a
    // count of new log texts afterwards covers just the edit under test.
    void store(RailSource source, const std::vector<std::string>& names) {
        RailLayout layout;
        layout.source = source;
        // The slot is the number of entries so far, so the names fill the keys from 0 without
        // gaps: {"Atlas", "Books"} becomes slots 0 and 1.
        for (const auto& name : names)
            layout.entries.push_back(entry(uint8_t(layout.entries.size()), name));
        t.hub().setRailLayout(layout);
        t.harness.newLogTexts();
    }
    RailLayout stored() const { return t.harness.hub->railLayout(); }
    // The apps on the keys, by name, in key order.
    std::vector<std::string> keys() const {
        // Cuts the common prefix, the identifier of an empty name, off each identifier to get the
        // short name back. It follows the order of the stored entries and does not look at their
        // slot numbers.
        std::vector<std::string> out;
        for (const auto& e : stored().entries)
            out.push_back(e.bundleID.str().substr(HubHarness::appID("").size()));
        return out;
    }

    QTemporaryDir apps;
    test::EditorTestHub t;
    DeckPaneState state;
    RailSectionModel model;
};

// ---- The section's rules, through its model

TEST_F(RailSectionFixture, EachOrientationButtonTurnsItsOwnOrientationButNeverTheLastOneOff) {
    made();
    struct Row {
        RailOrientation now;
        bool portrait;
        // None: nothing is written.
        std::optional<RailOrientation> after;
    };
    using O = RailOrientation;
    // All six pairs of state and button. With both on, the portrait button leaves landscape; with
    // landscape alone, it brings portrait back and gives both; with portrait alone, it would leave
    // nothing on, so the layout stays as it is.
    const std::vector<Row> rows{
        {O::both, true, O::landscape}, {O::both, false, O::portrait}, {O::portrait, true, std::nullopt},
        {O::portrait, false, O::both}, {O::landscape, true, O::both}, {O::landscape, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(displayName(row.now)) + (row.portrait ? " / portrait" : " / landscape"));
        RailLayout layout;
        layout.source = RailSource::custom;
        layout.orientation = row.now;
        // The starting layout is written past the model, and what that logged is drained, so the
        // count below is 1 for a button that wrote and 0 for one that was refused.
        t.hub().setRailLayout(layout);
        t.harness.newLogTexts();

        model.toggleRailOrientation(row.portrait);

        EXPECT_EQ(stored().orientation, row.after.value_or(row.now));
        EXPECT_EQ(t.harness.newLogTexts().size(), row.after ? 1u : 0u);
        // The model's two flags are checked against the stored value, not the expected one: each
        // is on unless the other orientation is the sole one stored.
        EXPECT_EQ(model.portraitOn(), stored().orientation != O::landscape);
        EXPECT_EQ(model.landscapeOn(), stored().orientation != O::portrait);
    }
}

TEST_F(RailSectionFixture, DropsPlaceAppsDockDragsReorderAndAnythingElseIsRefused) {
    made();
    const std::vector<std::string> full{"Atlas", "Books", "Clock", "Draw", "Edit"};
    const QUrl document = QUrl::fromLocalFile(apps.filePath("notes.txt"));
    // One drop: the keys before it, the drag marker, the dropped files and the target key, then
    // whether the drop is taken, the keys after it and whether it ends a pick that was waiting.
    struct Row {
        const char* label;
        std::vector<std::string> before;
        int dragFrom; // the dock drag marker, -1 for none
        std::vector<QUrl> urls;
        int target;
        bool taken;
        std::vector<std::string> after;
        bool pickEnds; // the waiting pick ends
    };
    // With the marker set, a drop moves the key: Atlas from 0 to 2 shifts Books and Clock down by
    // one. Without it, the app is placed: Atlas dropped on 2 takes out both its old key and Clock,
    // which leaves Books, Draw, Edit, and goes in at index 2, giving Books, Draw, Atlas, Edit. A
    // target past the end is pulled back, so Clock dropped on 4 lands on 2.
    const std::vector<Row> rows{
        {"an app from outside beyond the filled keys lands on the first empty one",
         {"Atlas", "Books"},
         -1,
         {urlOf("Clock")},
         4,
         true,
         {"Atlas", "Books", "Clock"},
         true},
        {"a dock key dragged onto another reorders",
         full,
         0,
         {urlOf("Atlas")},
         2,
         true,
         {"Books", "Clock", "Atlas", "Draw", "Edit"},
         false},
        {"an app from outside replaces the key and leaves its old key",
         full,
         -1,
         {urlOf("Atlas")},
         2,
         true,
         {"Books", "Draw", "Atlas", "Edit"},
         true},
        {"a dock key dropped on itself", full, 1, {urlOf("Books")}, 1, true, full, false},
        {"several apps: only the first counts",
         {"Atlas", "Books"},
         -1,
         {urlOf("Clock"), urlOf("Draw")},
         0,
         true,
         {"Clock", "Books"},
         true},
        {"a document", {"Atlas"}, -1, {document}, 1, false, {"Atlas"}, false},
        {"a folder", {"Atlas"}, -1, {QUrl::fromLocalFile(apps.path())}, 1, false, {"Atlas"}, false},
        {"an entry that is not installed",
         {"Atlas"},
         0,
         {QUrl::fromLocalFile("/usr/share/applications/x.desktop")},
         1,
         false,
         {"Atlas"},
         false},
        {"a web address",
         {"Atlas"},
         -1,
         {QUrl("https://example.com/Books.desktop")},
         1,
         false,
         {"Atlas"},
         false},
        {"nothing", {"Atlas"}, 0, {}, 1, false, {"Atlas"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        store(RailSource::custom, row.before);
        // The marks are set afresh for each row, because an earlier drop may have ended the pick
        // or the drag. Key 3 is the waiting pick, whatever the drop's target is.
        state.setRailPickerSlot(3);
        state.setDraggingSlot(7);
        state.setDraggingRailSlot(row.dragFrom);

        EXPECT_EQ(model.dropOnRail(QList<QUrl>(row.urls.begin(), row.urls.end()), row.target), row.taken);

        EXPECT_EQ(keys(), row.after);
        // This holds for refused drops too: the rows for an entry that is not installed and for an
        // empty drop start with key 0 marked. A marker left behind would make the next drop from
        // outside look like a move.
        EXPECT_EQ(state.draggingRailSlot(), DeckPaneState::none) << "every drop on a dock key ends its drag";
        // Only an app placed from outside answers the waiting pick. A reorder or a refused drop
        // leaves it waiting at key 3.
        EXPECT_EQ(state.railPickerSlot(), row.pickEnds ? DeckPaneState::none : 3);
        // Refused drops and moves onto themselves write nothing.
        EXPECT_EQ(t.harness.newLogTexts().size(), row.after == row.before ? 0u : 1u);
    }
}

TEST_F(RailSectionFixture, AKeyResolvedOnlyByItsIdentifierIsPlacedNotMovedWhenDragged) {
    made();
    RailLayout layout;
    layout.source = RailSource::custom;
    // The stored path is not one of the registered files, while the identifier is that of an
    // installed app, so the key can be resolved by the identifier alone.
    layout.entries = {DeckEntry{0, "/opt/old/Atlas.desktop", HubHarness::appID("Atlas"), std::nullopt},
                      entry(1, "Books"), entry(2, "Clock")};
    t.hub().setRailLayout(layout);
    // The key shows the app where it is installed now, and drags that file.
    const auto cells = model.cellValues();
    ASSERT_TRUE(cells[0].app);
    EXPECT_EQ(cells[0].app->url, pathOf("Atlas"));

    // The drag is marked as one from key 0, but the file it carries has the installed path, which
    // differs from the path stored on that key.
    model.beginRailDrag(0);
    EXPECT_TRUE(model.dropOnRail({urlOf("Atlas")}, 2));

    // As a placement, the drop takes out Atlas and the target's Clock, and the one key left,
    // Books, pulls target 2 back to 1. A move would have kept Clock and given Books, Clock, Atlas.
    EXPECT_EQ(keys(), (std::vector<std::string>{"Books", "Atlas"}));
}

TEST_F(RailSectionFixture, RemovingAKeyClosesUpTheKeysAfterIt) {
    made();
    struct Row {
        int slot;
        std::vector<std::string> after;
    };
    // Four apps fill slots 0 to 3, so removing slot 1 brings Clock and Draw forward to 1 and 2,
    // while slot 4 is the empty fifth key and has nothing to remove.
    for (const auto& row : std::vector<Row>{{1, {"Atlas", "Clock", "Draw"}},
                                            {0, {"Books", "Clock", "Draw"}},
                                            {4, {"Atlas", "Books", "Clock", "Draw"}}}) {
        SCOPED_TRACE(row.slot);
        store(RailSource::custom, {"Atlas", "Books", "Clock", "Draw"});
        model.removeEntry(row.slot);
        EXPECT_EQ(keys(), row.after);
        EXPECT_EQ(t.harness.newLogTexts().size(), row.slot == 4 ? 0u : 1u) << "an empty key writes nothing";
    }
}

TEST_F(RailSectionFixture, ADragFromADockKeyMarksItAndAPickWaitsForTheLibrary) {
    made();
    // A deck key is marked as dragged first, to show that starting a dock drag clears that mark:
    // one drag at a time decides how a drop is read.
    state.setDraggingSlot(12);
    model.beginRailDrag(3);
    EXPECT_EQ(state.draggingSlot(), DeckPaneState::none);
    EXPECT_EQ(state.draggingRailSlot(), 3);

    // The library starts on another tab, so that the pick is seen to turn it to the apps. The key
    // is not filled yet; the pick just remembers which one waits.
    state.setLibraryTab(DeckPaneState::actions);
    model.pick(2);
    EXPECT_EQ(state.railPickerSlot(), 2);
    EXPECT_EQ(state.libraryTab(), DeckPaneState::apps);
    EXPECT_TRUE(state.appsSearchFocused());
}

TEST_F(RailSectionFixture, ChoosingAnotherSourceKeepsTheChosenAppsForLater) {
    made();
    store(RailSource::custom, {"Atlas", "Books"});
    // The model takes the enum values as plain integers. The log names the source and the edge but
    // not the apps, so whether the chosen apps survived is checked through keys() at the end.
    model.setSource(int(RailSource::mostUsed));
    EXPECT_EQ(t.harness.newLogTexts(), (std::vector<std::string>{"dock set to Most used, Bottom"}));
    model.setPosition(int(RailPosition::rightEdge));
    model.setSource(int(RailSource::custom));
    // The edge was changed while the most used apps were the source, and it is still Right after
    // the switch back: source, position and chosen apps are kept independently of each other.
    EXPECT_EQ(t.harness.newLogTexts(),
              (std::vector<std::string>{"dock set to Most used, Right", "dock set to Choose apps, Right"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"Atlas", "Books"}));
}

// ---- The view

const QString kHost = QStringLiteral(R"(
import QtQuick
import Velto.Editor
Item {
    id: host
    property DeckPaneState state: null
    Loader {
        x: 20
        y: 16
        width: host.width - 40
        source: "qrc:/velto/editor/RailSection.qml"
        onLoaded: item.paneState = Qt.binding(() => host.state)
    }
}
)");

// Adds a window with the section in it to the fixture. The window belongs to the derived part, so
// it is destroyed before the model, state and hub that its QML reads. Tests call made() and then
// open(), since the QML is installed with the editor made there.
struct RailSectionViewFixture : RailSectionFixture {
    void open() {
        // The callback prepares the engine with the editor's types and the symbol images that the
        // host's QML refers to, which is why it is handed in with the source instead of run
        // afterwards.
        window = std::make_unique<test::LooksWindow>(kHost, 760, 250, [&](QQmlEngine& engine) {
            EditorQml::install(engine, t.editor.get());
            engine.addImageProvider("symbol", new SymbolImageProvider);
        });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        // The host starts with a null state. Its Loader bound the section's paneState to this
        // property, so setting it here reaches the section, and the short spin lets the bindings
        // and the layout follow.
        window->root()->setProperty("state", QVariant::fromValue<QObject*>(&state));
        test::spin(30);
    }
    // Null when the section has made no such key, as when the dock is off, so tests check it
    // before they use it.
    QQuickItem* cell(int slot) const { return window->find(QString("rail.cell.%1").arg(slot)); }
    // Moves the pointer to the middle of the item in window coordinates, then spins so that the
    // hover state and the buttons that depend on it are up to date before a test reads them.
    void hover(QQuickItem* item) {
        QTest::mouseMove(&window->view(),
                         item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        test::spin(30);
    }
    // The visible item under `root` with this title, or null.
    static QQuickItem* shown(QQuickItem* root, const QString& title) {
        // Hidden items are passed over, so null means either that there is no such button or that
        // it is not shown now. That makes it fit to test for buttons that come and go with the
        // pointer.
        for (QQuickItem* item : test::itemsOfClass(root, "QQuickItem"))
            if (item->property("title").toString() == title && item->isVisible()) return item;
        return nullptr;
    }
    void save(const char* name) { test::saveScreenshot(window->grab(), QString("dock-%1").arg(name)); }

    std::unique_ptr<test::LooksWindow> window;
};

TEST_F(RailSectionViewFixture, OffShowsTheHeadingTheThreeColumnsAndTheNoteOnly) {
    VELTO_REQUIRE_DISPLAY();
    made();
    open();
    for (const char* id : {"rail.heading", "rail.sourcePicker", "rail.positionPicker",
                           "rail.orientationPicker", "rail.appearanceHelp"}) {
        SCOPED_TRACE(id);
        ASSERT_NE(window->find(id), nullptr);
        EXPECT_TRUE(window->find(id)->isVisible());
    }
    // The keys do not exist at all while the dock is off, whereas the note about the most used
    // apps does exist and is hidden. So one is tested for null and the other for its visibility.
    EXPECT_EQ(cell(0), nullptr);
    EXPECT_FALSE(test::textItem(window->root(),
                                "Most used counts how often you switch to each app and keeps the "
                                "top five, listed A to Z so they stay put.")
                     ->isVisible());
    for (const char* text : {"TRACKPAD DOCK", "CONTENTS", "POSITION", "PHONE ORIENTATIONS",
                             "Keep up to five desktop apps within a thumb's reach on the trackpad.",
                             "The keys are made of the same glass as the deck. Change it under Appearance."})
        EXPECT_NE(test::textItem(window->root(), text), nullptr) << text;
    save("off");
}

TEST_F(RailSectionViewFixture, ThePickersAndOrientationButtonsWriteTheHubsDock) {
    VELTO_REQUIRE_DISPLAY();
    made();
    open();
    // Each click is one edit of its own, so the log has two lines, and the second still says
    // "Choose apps": the position picker keeps the source just written.
    test::click(window->view(), test::textItem(window->find("rail.sourcePicker"), "Choose apps"));
    test::click(window->view(), test::textItem(window->find("rail.positionPicker"), "Left"));
    EXPECT_EQ(t.harness.newLogTexts(),
              (std::vector<std::string>{"dock set to Choose apps, Bottom", "dock set to Choose apps, Left"}));

    // Both buttons are looked up once and kept through the clicks, because their titles stay the
    // same and just their values change between "On" and "Off".
    auto* portrait = shown(window->root(), "Show dock in portrait");
    auto* landscape = shown(window->root(), "Show dock in landscape");
    // A new dock has both orientations on, so this first click leaves landscape. The next one, on
    // landscape, would leave none and is refused, and the last brings portrait back.
    test::click(window->view(), portrait);
    EXPECT_EQ(stored().orientation, RailOrientation::landscape);
    EXPECT_EQ(portrait->property("value").toString(), "Off");
    EXPECT_EQ(landscape->property("value").toString(), "On");
    // The only orientation on stays on.
    test::click(window->view(), landscape);
    EXPECT_EQ(stored().orientation, RailOrientation::landscape);
    test::click(window->view(), portrait);
    EXPECT_EQ(stored().orientation, RailOrientation::both);
    EXPECT_EQ(portrait->property("value").toString(), "On");
}

TEST_F(RailSectionViewFixture, MostUsedShowsTheTopAppsAToZReadOnlyAndFollowsTheUsage) {
    VELTO_REQUIRE_DISPLAY();
    // The usage is recorded before the hub is made. By count the order would be Draw, Atlas,
    // Clock; the section lists them A to Z, so the rows below expect Atlas, Clock, Draw.
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, uses] :
         std::vector<std::pair<std::string, int>>{{"Draw", 3}, {"Atlas", 2}, {"Clock", 1}})
        for (int i = 0; i < uses; ++i)
            t.harness.usage->record(HubHarness::appID(name), now);
    made();
    // Books is stored as a chosen app while the source is the most used ones, and it must not
    // appear on any key.
    store(RailSource::mostUsed, {"Books"});
    open();

    struct Row {
        int slot;
        const char* toolTip;
        const char* label;
    };
    for (const auto& row : std::vector<Row>{{0, "Atlas", "Atlas"},
                                            {1, "Clock", "Clock"},
                                            {2, "Draw", "Draw"},
                                            {3, "No app yet", "Empty dock key 4"},
                                            {4, "No app yet", "Empty dock key 5"}}) {
        SCOPED_TRACE(row.slot);
        auto* key = cell(row.slot);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->property("toolTipText").toString(), row.toolTip);
        EXPECT_EQ(key->property("accessibleLabel").toString(), row.label);
        EXPECT_FALSE(key->property("editable").toBool()) << "no plus mark, no drops, no drags";
        // The key is hovered before its mouse areas are checked, because a remove button would
        // show only then; without the hover the check would pass for an editable key as well.
        hover(key);
        EXPECT_TRUE(key->property("hovering").toBool());
        for (QQuickItem* item : test::itemsOfClass(key, "QQuickMouseArea"))
            EXPECT_FALSE(item->isVisible() && item->property("enabled").toBool())
                << "no pick or remove button, no drag";
    }
    save("most-used");

    // One switch to a fifth app, with the window already open. Files comes after Draw in the
    // alphabet, so it takes key 3 and the keys before it stay in place; key 4 remains empty.
    RunningApplication files;
    files.bundleID = HubHarness::appID("Files");
    t.hub().surfaces().recordAppActivation(files);
    test::spin(30);
    EXPECT_EQ(cell(3)->property("accessibleLabel").toString(), "Files");
    EXPECT_EQ(cell(4)->property("accessibleLabel").toString(), "Empty dock key 5");
}

TEST_F(RailSectionViewFixture, ChosenKeysOfferPickAndRemoveAndEmptyKeysSayWhatTheyAreFor) {
    VELTO_REQUIRE_DISPLAY();
    made();
    store(RailSource::custom, {"Atlas", "Books"});
    open();
    ASSERT_NE(cell(4), nullptr);
    // Slots count from 0 and the labels from 1, so slot 2 is "dock key 3" in its label and in the
    // title of its pick button.
    EXPECT_EQ(cell(2)->property("toolTipText").toString(), "Choose or drop an app here");
    EXPECT_EQ(cell(2)->property("accessibleLabel").toString(), "Empty dock key 3");
    EXPECT_EQ(cell(1)->property("toolTipText").toString(), "Books");

    // The remove button shows only while the pointer is over a filled key.
    EXPECT_EQ(shown(window->root(), "Remove Books from the trackpad dock"), nullptr);
    hover(cell(1));
    auto* remove = shown(window->root(), "Remove Books from the trackpad dock");
    ASSERT_NE(remove, nullptr);
    save("choose-apps");

    auto* pick = shown(window->root(), "Choose app for dock key 3");
    ASSERT_NE(pick, nullptr);
    test::click(window->view(), pick);
    EXPECT_EQ(state.railPickerSlot(), 2);
    EXPECT_EQ(state.libraryTab(), DeckPaneState::apps);

    // Removing Books from slot 1 leaves Atlas alone, so that key turns into an empty one and
    // changes its label. The pick waiting on slot 2 does not stand in the way.
    test::click(window->view(), remove);
    EXPECT_EQ(keys(), (std::vector<std::string>{"Atlas"}));
    EXPECT_EQ(cell(1)->property("accessibleLabel").toString(), "Empty dock key 2");
}

// ---- In the deck pane, with the library: dropped files and the road of one edit to the phone

// The section's texts of the app on each key, "" for an empty one.
std::vector<std::string> shownKeys(test::DeckPaneView& v) {
    // Reads what the view shows, not what the hub stores, so a test can tell that an edit came all
    // the way back to the screen. A key that is missing altogether also gives "", just like an
    // empty one.
    std::vector<std::string> out;
    for (int slot = 0; slot < RailSectionModel::keyCount; ++slot) {
        auto* key = v.find(QString("rail.cell.%1").arg(slot));
        out.push_back(key && key->property("hasApp").toBool()
                          ? key->property("toolTipText").toString().toStdString()
                          : "");
    }
    return out;
}

// Makes the given entries the chosen apps, past the view. The caller numbers the slots, and the
// log is not drained here as store() does.
void chooseApps(test::DeckPaneView& v, std::vector<DeckEntry> entries) {
    RailLayout layout;
    layout.source = RailSource::custom;
    layout.entries = std::move(entries);
    v.t.hub().setRailLayout(layout);
}

TEST(RailSectionInPaneTest, AKeyTakesAnInstalledAppDroppedFromOutsideAndRefusesOtherFiles) {
    VELTO_REQUIRE_DISPLAY();
    test::DeckPaneView v;
    chooseApps(v, {test::DeckPaneView::appKey(0, "Alpha"), test::DeckPaneView::appKey(1, "Bravo")});
    v.show(900);
    EXPECT_FALSE(v.dropFromOutside(v.find("rail.cell.3"), {test::DeckPaneView::file("/home/me/notes.txt")}));
    // The file has the ending of a desktop entry but lies outside the installed apps, so it is
    // refused like the text file before it.
    EXPECT_FALSE(
        v.dropFromOutside(v.find("rail.cell.3"), {test::DeckPaneView::file("/elsewhere/Echo.desktop")}));
    // Two files are dropped on slot 4 while slots 0 and 1 are filled: the first file counts, and
    // it lands on slot 2, the first empty key.
    EXPECT_TRUE(v.dropFromOutside(
        v.find("rail.cell.4"), {test::DeckPaneView::fileOf("Charlie"), test::DeckPaneView::fileOf("Delta")}));
    EXPECT_EQ(shownKeys(v), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "", ""}));

    // The most used apps take no drops.
    v.t.harness.usage->record(HubHarness::appID("Delta"), std::chrono::system_clock::now());
    v.click(test::textItem(v.find("rail.sourcePicker"), "Most used"));
    EXPECT_EQ(shownKeys(v), (std::vector<std::string>{"Delta", "", "", "", ""}));
    EXPECT_FALSE(v.dropFromOutside(v.find("rail.cell.1"), {test::DeckPaneView::fileOf("Alpha")}));
    // Two chosen apps and Charlie make three. They are still stored behind the most used apps, and
    // the refused drop has added nothing.
    EXPECT_EQ(v.t.hub().railLayout().entries.size(), 3u);
}

TEST(RailSectionInPaneTest, AnEmptyDockKeysPickButtonAndALibraryClickPutTheAppOnThePhonesDock) {
    VELTO_REQUIRE_DISPLAY();
    test::DeckPaneView v;
    auto& hub = v.t.hub();
    // A phone on a live link.
    v.t.harness.store->remember(HubHarness::peer(2, "Tablet"));
    // The tablet is remembered before the hub starts, and the simulated phone is given that same
    // peer's key, so that the two belong together when its link reaches the listener.
    hub.start();
    v.t.run();
    auto phone = std::make_shared<test::SimulatedPhone>(IdempotencyKey{2, 2}, "Tablet", hub.deviceID());
    phone->key = HubHarness::peer(2, "Tablet").key();
    v.t.harness.listener()->links.push(phone->hubEnd);
    phone->start(v.t.harness.vt.io, 10);
    v.t.run();
    ASSERT_TRUE(hub.activeSession());
    // The dock is set to chosen apps with no app in it, and that is run through to the phone
    // before its log and its messages are counted. Otherwise this setup would be counted as part
    // of the edit below.
    chooseApps(v, {});
    v.t.run();
    v.t.harness.newLogTexts();
    const auto docksBefore = phone->receivedOf(MessageType::dockRail).size();
    v.show(900);
    // The library is turned away from its apps, so that the pick's switch back to them can be
    // seen.
    v.click(test::textItem(v.window->root(), "Actions"));

    // 1. The empty key's pick button: the key waits, the library turns to its apps with the search focused.
    QQuickItem* pick = nullptr;
    for (QQuickItem* item : test::itemsOfClass(v.window->root(), "QQuickItem"))
        if (item->property("title").toString() == "Choose app for dock key 1" && item->isVisible())
            pick = item;
    v.click(pick);
    EXPECT_EQ(v.pane->railPickerSlot(), 0);
    EXPECT_EQ(v.pane->libraryTab(), DeckPaneState::apps);
    EXPECT_TRUE(v.pane->search().isEmpty());
    EXPECT_TRUE(v.find("deck.search")->hasActiveFocus());

    // 2. A click on an app row places it on the waiting key; the pick ends.
    v.click(v.find("deck.library." + QString::fromStdString(HubHarness::appID("Bravo"))));
    EXPECT_EQ(v.pane->railPickerSlot(), DeckPaneState::none);
    EXPECT_TRUE(v.keys().empty()) << "the deck is left as it was";

    // 3. The hub stores and logs the dock and sends it to the phone.
    const RailLayout stored = hub.railLayout();
    ASSERT_EQ(stored.entries.size(), 1u);
    EXPECT_EQ(stored.entries[0].bundleID.str(), HubHarness::appID("Bravo"));
    EXPECT_EQ(v.t.harness.defaults->value("com.velto.mac.rail.layout"),
              UserDefaults::Value(hub.railLayout()));
    // One edit gives two lines, the stored choice and then the dock made for the phone, both
    // logged before the next run delivers the message.
    EXPECT_EQ(v.t.harness.newLogTexts(), (std::vector<std::string>{"dock set to Choose apps, Bottom",
                                                                   "trackpad dock: generation 2, 1 app(s)"}));
    v.t.run();
    const auto docks = phone->receivedOf(MessageType::dockRail);
    // Exactly one more dock than before: the single click must not send the phone the same dock
    // twice.
    ASSERT_EQ(docks.size(), docksBefore + 1);
    const auto& dock = std::get<DockRailMessage>(docks.back().payload);
    ASSERT_EQ(dock.slots.size(), 1u);
    EXPECT_EQ(dock.slots[0].slot, 0);
    EXPECT_EQ(dock.slots[0].bundleID, HubHarness::appID("Bravo"));
    EXPECT_EQ(dock.slots[0].name, "Bravo");

    // 4. The section shows the app on the first key.
    v.settle();
    EXPECT_EQ(shownKeys(v), (std::vector<std::string>{"Bravo", "", "", "", ""}));
    test::saveScreenshot(v.window->grab(), "dock-road-pane");
}

} // namespace
} // namespace velto
