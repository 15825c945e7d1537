// The key gestures editor over a hub with fakes: every edit reaches the hub's stored bindings, and the pane
// shows what is stored, for every app key and for one application.

#include "VeltoMac/editor/DeckGesturesPane.h"

#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMac/editor/ShortcutRecorder.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/deck/DeckActionPreset.h"
#include "VeltoMacKit/deck/DeckAppCatalog.h"
#include "tests/VeltoMac/editor/EditorTestHub.h"
#include "tests/VeltoMac/editor/EditorTestSymbols.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {
namespace {

using Json = nlohmann::ordered_json;
using Selection = DeckGesturesPaneModel::Selection;

// Tests read the raw JSON under this key instead of asking the model, so they check the form that
// is kept and not just what the pane believes.
constexpr const char* kStoredKey = "com.velto.mac.deckGestures";
// An app the catalogue lacks.
constexpr const char* kNotes = "org.example.Notes";
// Visual Studio Code's desktop entry: a catalogue app whose exits read its pin.
constexpr const char* kCode = "code";
// Shift is 0x20000 and command 0x100000, so this is 0x120000, the 1179648 in the stored JSON
// below. On screen command reads as Ctrl, which makes it "Ctrl+Shift".
constexpr uint32_t kShiftCommand = DeckKeystroke::shift | DeckKeystroke::command;

// Starts from the empty bindings, so the gestures not named hold no exit and a comparison with the
// stored entry also proves that nothing else was set.
DeckKeyBindings only(DeckGesture gesture, DeckExitAction exit) {
    auto b = DeckKeyBindings::empty();
    b.action(gesture) = std::move(exit);
    return b;
}

// The {pin} in the address is what makes an exit read the key's pin, and so what brings up the pin
// prompt in the tests below.
DeckExitAction pinnedLink() {
    return DeckExitAction::openURL({"https://example.com/{pin}", false, false, false, "Open"});
}

// The third value is activateFirst. It is true because the pane stores recorded chords that way,
// so a chord built here compares equal to one recorded through the pane.
DeckExitAction chord(uint16_t keyCode, uint32_t modifiers, const char* label) {
    return DeckExitAction::keystroke({keyCode, modifiers, true, label});
}

// The pane's model over a hub of its own.
struct PaneOverHub {
    // Brings the model to a known start: hub first, then stored bindings, then the editor, then
    // the subject. Without a bundle ID the model stays on every app key.
    void open(std::optional<std::string> bundleID, const DeckGestureBindings& stored = {}) {
        t.make();
        // Empty bindings are not written at all, so that stored() stays null until an edit writes
        // something. The divider case in the table below depends on that difference.
        if (stored != DeckGestureBindings{}) t.hub().setDeckGestures(stored);
        model.setEditor(t.editor.get());
        if (bundleID) model.setSelection(Selection{*bundleID, "An app"});
        // Lets the hub's queued work finish, so that the test begins with a model that has caught
        // up with the stored bindings.
        t.run();
    }
    // What the hub stored under its key; null when nothing was.
    Json stored() {
        // An edit reaches the defaults through the hub's executor, so pending work has to run
        // before the value is read; otherwise the test would see the state before the edit.
        t.run();
        const auto value = t.harness.defaults->value(kStoredKey);
        return value ? *value : Json();
    }
    // The rows stand in the order of the gesture enum, so the gesture's number is the row's index.
    // Running the hub first makes the row reflect the last change.
    QVariantMap row(DeckGesture gesture) {
        t.run();
        return model.rows().at(int(gesture)).toMap();
    }
    // Dividers are kept, as "--", so that a position in this list is the same index that choose()
    // takes and that a row reports as "current".
    std::vector<std::string> titles(DeckGesture gesture) {
        std::vector<std::string> out;
        for (const auto& entry : model.pickerEntries(gesture))
            out.push_back(entry.divider ? "--" : entry.title);
        return out;
    }

    // Declared before the model on purpose: members are destroyed in reverse order, so the model
    // goes first, while the editor it was given still exists.
    EditorTestHub t;
    DeckGesturesPaneModel model;
};

// Takes in the helper as a base, so single-scenario tests call open(), row() and titles()
// directly. Table tests make a separate PaneOverHub for each case instead, so no case inherits
// another's stored bindings.
struct DeckGesturesPaneTest : testing::Test, PaneOverHub {};

// Each case opens a fresh hub with its starting bindings, makes one edit through the model and
// looks up chosen places in the stored JSON. Parts of the JSON that a case doesn't list are not
// checked.
TEST_F(DeckGesturesPaneTest, EditsStoreTheBindingsTheHubKeeps) {
    // Holds defaults, two apps and a pin at once, so that an edit to one of them can be shown to
    // leave the others alone.
    DeckGestureBindings withNotes;
    withNotes.defaults = DeckKeyBindings::generic();
    withNotes.perApp[kNotes] = only(DeckGesture::left, DeckExitAction::toggle());
    withNotes.perApp["org.example.Other"] = only(DeckGesture::tap, DeckExitAction::hide());
    withNotes.pins[kNotes] = "x";

    // Its up row already holds the generic "New window" keystroke, which gives a newly recorded
    // chord a name to take over.
    DeckGestureBindings namedUp;
    namedUp.perApp[kNotes] = only(DeckGesture::up, DeckKeyBindings::generic().up);

    using Expect = std::vector<std::pair<std::string, std::optional<Json>>>;
    struct Case {
        const char* name;
        // The bundle ID the pane edits; nullopt stands for every app key, where edits go to
        // "defaults" instead of "perApp".
        std::optional<std::string> subject;
        DeckGestureBindings before;
        std::function<void(DeckGesturesPaneModel&)> edit;
        // Pairs of a JSON pointer and the value expected there. A nullopt value means the place
        // must not exist, and the empty pointer means the whole document, so that pair demands
        // that nothing was stored.
        Expect expect;
    };
    // The chord cases also show which modifier bits survive. Recording 0x10000 with shift and
    // command stores 0x120000 (1179648), and 0xA00000 with option stores 0x80000 (524288); the
    // extra bits are dropped. Key code 0x7E is stored as 126.
    const Case cases[] = {
        {"an exit for every app key",
         std::nullopt,
         {},
         [](auto& m) { m.setExit(DeckExitAction::hide(), DeckGesture::down); },
         {{"/defaults/down", Json::parse(R"({"hide":{}})")}, {"/perApp", Json::object()}}},
        {"an app's first exit makes its entry with none elsewhere",
         kNotes,
         {},
         [](auto& m) { m.setExit(DeckExitAction::toggle(), DeckGesture::left); },
         {{"/perApp/org.example.Notes", Json(only(DeckGesture::left, DeckExitAction::toggle()))},
          {"/defaults", Json(DeckKeyBindings::empty())}}},
        {"same as all apps on its last exit removes the entry",
         kNotes,
         withNotes,
         [](auto& m) { m.setExit(DeckExitAction::none(), DeckGesture::left); },
         {{"/perApp/org.example.Notes", std::nullopt},
          {"/perApp/org.example.Other", Json(only(DeckGesture::tap, DeckExitAction::hide()))},
          {"/pins/org.example.Notes", "x"}}},
        {"use suggested for every app key",
         std::nullopt,
         {},
         [](auto& m) { m.applySuggestion(); },
         {{"/defaults", Json(DeckKeyBindings::generic())}}},
        {"use these for a catalogue app",
         kCode,
         {},
         [](auto& m) { m.applySuggestion(); },
         {{"/perApp/code", Json(DeckAppCatalog::app("com.microsoft.VSCode")->bindings)},
          {"/defaults", Json(DeckKeyBindings::empty())}}},
        {"use suggested for an app the catalogue lacks",
         kNotes,
         {},
         [](auto& m) { m.applySuggestion(); },
         {{"/perApp/org.example.Notes", Json(DeckKeyBindings::generic())}}},
        {"clear all for one app keeps the defaults, other apps and pins",
         kNotes,
         withNotes,
         [](auto& m) { m.clearAll(); },
         {{"/perApp/org.example.Notes", std::nullopt},
          {"/perApp/org.example.Other", Json(only(DeckGesture::tap, DeckExitAction::hide()))},
          {"/defaults", Json(DeckKeyBindings::generic())},
          {"/pins/org.example.Notes", "x"}}},
        {"clear all for every app key keeps the apps",
         std::nullopt,
         withNotes,
         [](auto& m) { m.clearAll(); },
         {{"/defaults", Json(DeckKeyBindings::empty())},
          {"/perApp/org.example.Notes", Json(only(DeckGesture::left, DeckExitAction::toggle()))}}},
        {"a new chord keeps the name of the row's keystroke",
         kNotes,
         namedUp,
         [](auto& m) { m.record(int(DeckGesture::up), 45, 0x00010000 | kShiftCommand); },
         {{"/perApp/org.example.Notes/up",
           Json::parse(R"({"keystroke":{"_0":{"keyCode":45,"modifiers":1179648,"activateFirst":true,
                           "label":"New window"}}})")}}},
        {"a chord on a row without one has no name and no fn or keypad bits",
         kNotes,
         withNotes,
         [](auto& m) { m.record(int(DeckGesture::down), 0x7E, 0x00A00000 | DeckKeystroke::option); },
         {{"/perApp/org.example.Notes/down",
           Json::parse(R"({"keystroke":{"_0":{"keyCode":126,"modifiers":524288,"activateFirst":true,
                           "label":""}}})")},
          {"/perApp/org.example.Notes/left", Json::parse(R"({"toggle":{}})")}}},
        {"a chord over an exit of another kind",
         kNotes,
         withNotes,
         [](auto& m) { m.record(int(DeckGesture::left), 0, DeckKeystroke::shift); },
         {{"/perApp/org.example.Notes/left/keystroke/_0/label", ""},
          {"/perApp/org.example.Notes/left/keystroke/_0/modifiers", 0x20000}}},
        {"the pin is stored trimmed",
         kNotes,
         {},
         [](auto& m) { m.setPin("  x \n"); },
         {{"/pins/org.example.Notes", "x"}}},
        {"a pin of white space alone removes it",
         kNotes,
         withNotes,
         [](auto& m) { m.setPin(" \t\n "); },
         {{"/pins", Json::object()}, {"/perApp/org.example.Notes/left", Json::parse(R"({"toggle":{}})")}}},
        {"a picker entry by its index",
         std::nullopt,
         {},
         [](auto& m) {
             // The index is looked up by title because it depends on how many entries and dividers
             // come before it. If no title matched, nothing would be chosen and the check of
             // "/defaults/right" would fail.
             const auto entries = m.pickerEntries(DeckGesture::right);
             for (size_t i = 0; i < entries.size(); ++i)
                 if (entries[i].title == "Snap window left") m.choose(int(DeckGesture::right), int(i));
         },
         {{"/defaults/right", Json(DeckExitAction::tile(DeckTile::left))}}},
        {"a divider is no choice",
         std::nullopt,
         {},
         [](auto& m) { m.choose(int(DeckGesture::up), 1); },
         {{"", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hub and model for each case; the edits of one would otherwise be part of the next
        // one's starting state.
        PaneOverHub run;
        run.open(c.subject, c.before);
        c.edit(run.model);
        const Json json = run.stored();
        for (const auto& [pointer, value] : c.expect) {
            const Json::json_pointer at(pointer);
            // The null check has to come first: an empty JSON pointer is found in any document,
            // even a null one, so contains() alone would report a stored value for the case that
            // expects none.
            if (!value)
                EXPECT_FALSE(!json.is_null() && json.contains(at)) << pointer << " in " << json.dump();
            else if (!json.contains(at))
                ADD_FAILURE() << pointer << " missing from " << json.dump();
            else
                EXPECT_EQ(json.at(at), *value) << pointer;
        }
    }
}

TEST_F(DeckGesturesPaneTest, RowsShowWhatIsStoredForTheSubject) {
    // Prepared here but not stored until the checks on an empty hub are done. Mail's up and down
    // hold the same chord, one with a name and one without, to show both ways of titling it.
    DeckGestureBindings bindings;
    bindings.defaults = DeckKeyBindings::generic();
    bindings.perApp["org.example.Mail"].up = chord(45, kShiftCommand, "New window");
    bindings.perApp["org.example.Mail"].down = chord(45, kShiftCommand, "");
    open(std::nullopt);

    // Every app key, nothing stored.
    const std::vector<std::string> noneLabels{"Open the app", "Show its windows", "Nothing",
                                              "Nothing",      "Nothing",          "Nothing"};
    // With no exit stored, tap and long press name what they do anyway and the four drags read
    // "Nothing". The labels are indexed by the gesture's number, so their order has to match the
    // enum.
    for (const auto gesture : kAllDeckGestures) {
        EXPECT_EQ(row(gesture)["currentTitle"].toString().toStdString(), noneLabels[size_t(gesture)]);
        EXPECT_EQ(row(gesture)["chord"].toString(), "");
    }
    // Every app key has no catalogue entry to show, so the general suggestion is offered in its
    // place, and with nothing stored no exit reads a pin.
    EXPECT_TRUE(model.catalogueMap().isEmpty());
    EXPECT_FALSE(model.pinPrompt());
    EXPECT_TRUE(model.showsSuggest());
    EXPECT_EQ(model.setUpTitle(), "");

    // One app without an entry: its own value is none, whatever the defaults hold.
    t.hub().setDeckGestures(bindings);
    // The defaults now hold the generic exits, among them "New window" on up, so a row that looked
    // through to them would fail the loop below.
    model.setSelection(Selection{kNotes, "Notes"});
    for (const auto gesture : kAllDeckGestures) {
        EXPECT_EQ(row(gesture)["currentTitle"].toString(), "Same as all apps");
        EXPECT_EQ(row(gesture)["chord"].toString(), "");
    }

    // A recorded chord no list offers shows as an extra entry after the app commands, by its name or chord.
    model.setSelection(Selection{"org.example.Mail", "Mail"});
    // Only the tail is compared, so the check does not depend on the presets listed before the app
    // commands.
    const auto up = titles(DeckGesture::up);
    EXPECT_EQ(std::vector<std::string>(up.end() - 4, up.end()),
              (std::vector<std::string>{"Hide this app", "Quit this app", "--", "New window"}));
    // The extra entry is the last one and has to be the chosen one too; otherwise the picker would
    // show a different exit from the one stored.
    EXPECT_EQ(row(DeckGesture::up)["current"].toInt(), int(up.size()) - 1);
    EXPECT_EQ(row(DeckGesture::up)["chord"].toString(), "Ctrl+Shift+N");
    // Down holds the same chord as up but with an empty label, so the entry is titled by the keys
    // themselves.
    EXPECT_EQ(titles(DeckGesture::down).back(), "Ctrl+Shift+N");
    // The generic "New window" is an app command: chosen there, with no extra entry.
    model.setSelection(std::nullopt);
    EXPECT_EQ(row(DeckGesture::up)["currentTitle"].toString(), "New window");
    EXPECT_EQ(titles(DeckGesture::up).back(), "Quit this app");
    EXPECT_EQ(row(DeckGesture::left)["currentTitle"].toString(), "Next window of this app");
}

TEST_F(DeckGesturesPaneTest, ACatalogueAppIsOfferedItsOwnExits) {
    // The pane is opened under the desktop entry's ID, "code", and still finds the catalogue app
    // that is listed as com.microsoft.VSCode.
    open(kCode);
    const auto catalogue = model.catalogueMap();
    EXPECT_EQ(catalogue["name"].toString(), "Visual Studio Code");
    EXPECT_FALSE(catalogue["applied"].toBool());
    std::vector<std::pair<QString, bool>> chips;
    // The chips stand for the drags up, down, left and right, in that order. A drag without an
    // exit keeps its place as "-" and is marked empty, so the others don't shift.
    for (const auto& chip : catalogue["chips"].toList())
        chips.emplace_back(chip.toMap()["title"].toString(), chip.toMap()["empty"].toBool());
    EXPECT_EQ(chips, (std::vector<std::pair<QString, bool>>{
                         {"New window", false}, {"Open folder", false}, {"-", true}, {"Peek", false}}));
    // The catalogue's own offer takes the place of the general suggestion, so the two are not
    // shown together.
    EXPECT_FALSE(model.showsSuggest());
    // Its drags that no preset offers, once each, before the presets; the peek of its right drag is a preset.
    const auto entries = titles(DeckGesture::tap);
    // Compares just the first six entries: the one for no exit, a divider, the app's own two
    // exits, a divider and the first preset.
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 6),
              (std::vector<std::string>{"Same as all apps", "--", "New window", "Open folder", "--",
                                        "Peek - show, or hide if already showing"}));

    model.applySuggestion();
    t.run();
    EXPECT_TRUE(model.catalogueMap()["applied"].toBool());
    EXPECT_EQ(row(DeckGesture::up)["currentTitle"].toString(), "New window");
    // "Applied" is a comparison with the whole stored entry and not a remembered click: changing
    // tap alone, which no chip shows, is enough to turn it off.
    model.setExit(DeckExitAction::hide(), DeckGesture::tap);
    t.run();
    EXPECT_FALSE(model.catalogueMap()["applied"].toBool());
}

// What the catalogue offers a Linux desktop's apps: exits that run here, by the way Linux does them, and
// nothing that needs AppleScript, the Shortcuts app or a macOS app's program.
TEST_F(DeckGesturesPaneTest, TheSuggestionsOfferOnlyWhatRunsHere) {
    // For each app: its own entries in the picker, the four chips, and the bindings that applying
    // the suggestion should store.
    struct Case {
        const char* id;
        std::vector<std::string> items;
        std::vector<QString> chips;
        DeckKeyBindings stored;
    };
    // Looks the app up by its catalogue ID and reads the result at once, so the ID passed has to
    // be one the catalogue knows.
    const auto catalogue = [](const char* id) { return DeckAppCatalog::app(UnicodeText(id))->bindings; };
    // What is left of this app's suggestion once its scripts are dropped: the peek on the right
    // drag and nothing else.
    auto ghostty = DeckKeyBindings::empty();
    ghostty.right = DeckExitAction::toggle();
    const Case cases[] = {
        {"code",
         {"New window", "Open folder"},
         {"New window", "Open folder", "-", "Peek"},
         catalogue("com.microsoft.VSCode")},
        {"spotify",
         {"Play", "Previous", "Next"},
         {"Play", "-", "Previous", "Next"},
         catalogue("com.spotify.client")},
        {"google-chrome",
         {"New window", "Incognito", "Reopen tab", "Open site"},
         {"New window", "Incognito", "Reopen tab", "Open site"},
         catalogue("com.google.Chrome")},
        // Its scripts are left out; its peek is a preset.
        {"com.mitchellh.ghostty", {}, {"-", "-", "-", "Peek"}, ghostty},
        // Nothing of it runs here: the generic four instead.
        {"com.utmapp.UTM", {}, {"New window", "Hide", "Next window", "Peek"}, DeckKeyBindings::generic()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        PaneOverHub run;
        run.open(c.id);
        // Entry 0 is the one for no exit and entry 1 a divider. After that come either the app's
        // own exits, closed by another divider, or the presets straight away, which begin with the
        // peek.
        const auto entries = run.titles(DeckGesture::up);
        std::vector<std::string> items;
        // For "code" this collects entries 2 and 3 and stops at the divider at 4. For an app with
        // no entries of its own, entry 2 is already the peek and the list stays empty. A missing
        // divider makes at() throw instead of reading past the end.
        if (entries.at(1) == "--" && entries.at(2) != "Peek - show, or hide if already showing")
            for (size_t i = 2; entries.at(i) != "--"; ++i)
                items.push_back(entries.at(i));
        EXPECT_EQ(items, c.items);
        std::vector<QString> chips;
        for (const auto& chip : run.model.catalogueMap()["chips"].toList())
            chips.push_back(chip.toMap()["title"].toString());
        EXPECT_EQ(chips, c.chips);

        // The button stores the offered set, which for Ghostty is less than its catalogue entry.
        // "Applied" has to be measured against that same offered set, or it could not become true
        // here.
        run.model.applySuggestion();
        EXPECT_EQ(run.stored()["perApp"][c.id], Json(c.stored));
        EXPECT_TRUE(run.model.catalogueMap()["applied"].toBool());
        // Set up gives every key the same.
        PaneOverHub setUp;
        // A second hub, so that the entry checked is the one written by setUpDeck() and not the
        // one applySuggestion() has just stored.
        setUp.open(std::nullopt);
        setUp.model.setUpDeck({c.id});
        EXPECT_EQ(setUp.stored()["perApp"][c.id], Json(c.stored));
    }
}

// A stored exit that cannot run here stays stored and chosen, marked with why.
TEST_F(DeckGesturesPaneTest, AStoredExitThatCannotRunHereSaysWhy) {
    // Takes the catalogue entry whole, scripts included, as opposed to the reduced set that the
    // pane would store on Linux.
    DeckGestureBindings fromTheMac;
    fromTheMac.perApp["com.mitchellh.ghostty"] =
        DeckAppCatalog::app(UnicodeText("com.mitchellh.ghostty"))->bindings;
    fromTheMac.defaults.down = DeckExitAction::runShortcut({"Make GIF", "GIF"});
    open("com.mitchellh.ghostty", fromTheMac);
    EXPECT_EQ(row(DeckGesture::up)["currentTitle"].toString(), "New window");
    EXPECT_EQ(row(DeckGesture::up)["unavailable"].toString(),
              "Cannot run on Linux: it is an AppleScript script, and Linux has no AppleScript.");
    // The right drag is the peek, which runs here, so its reason is empty: the mark belongs to a
    // single row and not to the app.
    EXPECT_EQ(row(DeckGesture::right)["unavailable"].toString(), "");
    // The whole catalogue entry is stored, yet it doesn't count as applied, because what the pane
    // offers here leaves the scripts out.
    EXPECT_FALSE(model.catalogueMap()["applied"].toBool());
    EXPECT_FALSE(model.pinPrompt()) << "only its script reads the pin";
    // Selecting and showing an exit must not rewrite it: bindings that cannot run here are still
    // there unchanged after the rows were read.
    EXPECT_EQ(stored(), Json(fromTheMac));

    model.setSelection(std::nullopt);
    // The shortcut is named "Make GIF" and labelled "GIF"; where a label exists, it is the title.
    EXPECT_EQ(row(DeckGesture::down)["currentTitle"].toString(), "GIF");
    EXPECT_EQ(row(DeckGesture::down)["unavailable"].toString(),
              "Cannot run on Linux: it runs a shortcut of the Shortcuts app, which Linux does not have.");
}

// A shortcut exit as stored without a label (a new one takes its name as its label).
DeckShortcutAction unlabelledShortcut(const char* name) {
    DeckShortcutAction shortcut;
    shortcut.name = name;
    return shortcut;
}

// An exit kept without a label of its own is named by what it does, never shown as an empty entry.
TEST_F(DeckGesturesPaneTest, AnExitKeptWithoutALabelIsNamedByWhatItDoes) {
    struct Case {
        DeckExitAction exit;
        const char* title;
    };
    // The title comes from the exit's own content: the shortcut's name in quotes, the address with
    // {pin} left as it stands, and the last part of the program's path, so /usr/bin/htop becomes
    // "Run htop".
    const Case cases[] = {
        {DeckExitAction::runShortcut(unlabelledShortcut("Make GIF")), "Run Shortcut \u201CMake GIF\u201D"},
        {DeckExitAction::openURL({"https://example.com/{pin}", false, false, false, ""}),
         "Open https://example.com/{pin}"},
        {DeckExitAction::command({"/usr/bin/htop", {}, "", false}), "Run htop"},
    };
    for (const auto& c : cases) {
        PaneOverHub pane;
        DeckGestureBindings stored;
        stored.defaults.down = c.exit;
        pane.open(std::nullopt, stored);
        // The title is checked in two places that have to agree: the row's current choice and the
        // extra entry that closes the picker's list, added because no preset equals the exit.
        EXPECT_EQ(pane.row(DeckGesture::down)["currentTitle"].toString().toStdString(), c.title);
        EXPECT_EQ(pane.titles(DeckGesture::down).back(), c.title);
    }
}

TEST_F(DeckGesturesPaneTest, ACatalogueExitThatIsAPresetIsNotOfferedTwice) {
    // Five exits go in and one comes out. Up and left equal commands the picker already lists,
    // down and right are the same link and count once, and tap is left out because only the drags
    // are considered.
    DeckAppCatalog::App app;
    app.bindings.up = DeckKeyBindings::generic().up;
    app.bindings.down = pinnedLink();
    app.bindings.left = DeckExitAction::hide();
    app.bindings.right = pinnedLink();
    app.bindings.tap = chord(1, DeckKeystroke::command, "Never offered");
    const auto items = DeckGesturesPaneModel::catalogueItems(app);
    // Stops the test on a wrong count, since the lines below read the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "Open");
    EXPECT_EQ(items[0].action, pinnedLink());
}

TEST_F(DeckGesturesPaneTest, SetUpCountsTheDecksIdentifiersWithoutBindings) {
    t.harness.install("Notes");
    t.harness.install("Mail");
    open(std::nullopt);
    // Makes keys that differ in their slot alone, so that two of them share one app identifier.
    const auto notes = [](uint8_t slot) {
        return DeckEntry{slot, HubHarness::appPath("Notes"), HubHarness::appID("Notes"), std::nullopt};
    };
    // Three keys but two identifiers: Notes is on slots 0 and 3 and counts once, and the action
    // key counts under an identifier of its own. That gives "Set up 2 keys".
    t.hub().setDeckLayout(
        DeckLayout(DeckSource::custom,
                   {notes(0), notes(3),
                    DeckEntry::actionKey(7, DeckOperation{DeckOperation::Kind::muteMicrophone, "", {}, ""})},
                   1));
    t.run();
    EXPECT_EQ(model.setUpTitle(), "Set up 2 keys");
    // The catalogue lacks both identifiers, so each gets the generic bindings. With those stored,
    // no key is left to count and the title goes empty.
    model.setUpCountedKeys();
    const Json json = stored();
    EXPECT_EQ(json["perApp"]["org.example.Notes"], Json(DeckKeyBindings::generic()));
    EXPECT_EQ(json["perApp"]["velto.operation.muteMicrophone"], Json(DeckKeyBindings::generic()));
    EXPECT_EQ(model.setUpTitle(), "");
    // With an app selected there is no set-up button.
    t.hub().setDeckGestures({});
    // The bindings have just been emptied, so there are keys to set up again; the empty title
    // below therefore comes from the selection and not from a count of zero.
    model.setSelection(Selection{kNotes, "Notes"});
    t.run();
    EXPECT_EQ(model.setUpTitle(), "");

    // A deck that follows the dock counts the dock's keys.
    model.setSelection(std::nullopt);
    // The custom layout is replaced by one that follows the dock, so Notes and the action key no
    // longer count. Mail alone is left, which also checks the singular "1 key".
    t.harness.desktopDock->list = {{HubHarness::appPath("Mail"), std::nullopt, std::nullopt}};
    t.hub().setDeckLayout(DeckLayout(DeckSource::dock, {}, 1));
    t.run();
    EXPECT_EQ(model.setUpTitle(), "Set up 1 key");
}

TEST_F(DeckGesturesPaneTest, ThePinPromptFollowsTheEffectiveExits) {
    // The link is put in the defaults and not under the app, so the prompt can come only from the
    // exits the app falls back to.
    DeckGestureBindings readsPin;
    readsPin.defaults.right = pinnedLink();
    open(kNotes, readsPin);
    // Only the defaults read the pin: the app is still asked for its own.
    ASSERT_TRUE(model.pinPrompt());
    // An app the catalogue lacks gets these general texts and an empty placeholder; compare the
    // catalogue app's own texts at the end of the test.
    EXPECT_EQ(model.pinPrompt()->title, "This key's value");
    EXPECT_EQ(model.pinPrompt()->placeholder, "");
    EXPECT_EQ(model.pinPrompt()->detail, "One of this key's actions reads a value from here.");
    model.setPin("Inbox");
    EXPECT_EQ(stored()["pins"][kNotes], "Inbox");

    // Clearing the bindings removes the last exit that reads the pin, so the prompt goes away with
    // it.
    t.hub().setDeckGestures({});
    t.run();
    EXPECT_FALSE(model.pinPrompt());

    // A catalogue app asks with its own prompt once its exits read the pin.
    model.setSelection(Selection{kCode, "Visual Studio Code"});
    // Being in the catalogue is not enough: until its exits are applied, nothing in effect for
    // this app reads the pin.
    EXPECT_FALSE(model.pinPrompt());
    model.applySuggestion();
    t.run();
    // The prompt is an optional, so the test has to stop here if it is empty, before the lines
    // below look inside it.
    ASSERT_TRUE(model.pinPrompt());
    EXPECT_EQ(model.pinPrompt()->title, "Folder to open");
    EXPECT_EQ(model.pinPrompt()->placeholder, "/Users/you/Code/app");
}

// ---- The pane's view, hosted as the deck pane's side panel hosts it

const char* kPaneHost = R"(
import QtQuick
import "qrc:/velto/editor"
Item {
    DeckGesturesPane { objectName: "pane"; x: 14; y: 14; width: 312 }
}
)";

// Drives the real pane in a window over the same kind of hub as the model tests: input goes in as
// clicks and keys, and the result is checked both in the stored JSON and in what the items show.
// Call t.make() before host(), which hands the editor to the QML engine.
struct DeckGesturesPaneViewTest : testing::Test {
    // `width` is the window's; the pane is 28 narrower.
    void host(const QString& bundleID = {}, const QString& name = {}, int width = 340) {
        window = std::make_unique<LooksWindow>(kPaneHost, width, 780, [this](QQmlEngine& engine) {
            EditorQml::install(engine, t.editor.get());
            installSymbolImages(engine);
        });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        pane = window->find("pane");
        ASSERT_NE(pane, nullptr);
        // Leaves the 14 of margin on each side that the host's x of 14 implies, so a window of 340
        // gives a pane of 312. Setting it here lets a test ask for another width.
        pane->setWidth(width - 28);
        // An empty bundle ID selects every app key, so host() without arguments opens the pane on
        // the defaults.
        pane->setProperty("selectionBundleID", bundleID);
        pane->setProperty("selectionName", name);
        settle();
    }
    // The hub's observers run on its own executor; then the view catches up.
    void settle() {
        // The order matters: the hub's work has to finish before the event loop is spun, or the
        // view would be given time to update with nothing new to show.
        t.run();
        spin(30);
    }
    // A missing item is recorded as a failure with its name, so a renamed object can be told apart
    // from one with a wrong value. The null pointer is still returned.
    QQuickItem* item(const char* objectName) {
        QQuickItem* found = window->find(objectName);
        EXPECT_NE(found, nullptr) << objectName;
        return found;
    }
    // Settles after the click, so the caller can check the stored value and the shown text
    // straight away.
    void clickOn(const char* objectName) {
        click(window->view(), item(objectName));
        settle();
    }
    // Reads the text on the closed picker, which is what the user sees as the current exit.
    QString shown(const char* picker) { return item(picker)->property("displayText").toString(); }
    Json stored() {
        t.run();
        const auto value = t.harness.defaults->value(kStoredKey);
        return value ? *value : Json();
    }

    // Declared before the window, so it is destroyed after it: the pane's engine works with the
    // editor held here. The pane pointer below refers into the window's items and is good only
    // while that window lives.
    EditorTestHub t;
    std::unique_ptr<LooksWindow> window;
    QQuickItem* pane = nullptr;
};

TEST_F(DeckGesturesPaneViewTest, EveryAppKeysExitsAreChosenRecordedAndCleared) {
    VELTO_REQUIRE_DISPLAY();
    t.harness.install("Notes");
    t.make();
    // One Notes key on the deck and no bindings for it, which is what makes the set-up button
    // appear with "Set up 1 key".
    t.hub().setDeckLayout(
        DeckLayout(DeckSource::custom,
                   {{0, HubHarness::appPath("Notes"), HubHarness::appID("Notes"), std::nullopt}}, 1));
    host();

    EXPECT_EQ(shown("deck.gestures.tap"), "Open the app");
    EXPECT_EQ(shown("deck.gestures.longPress"), "Show its windows");
    EXPECT_EQ(shown("deck.gestures.right"), "Nothing");
    // The catalogue offer, the pin field and the link to all apps belong to a selected app, so
    // they stay hidden while every app key is edited.
    EXPECT_FALSE(item("deck.gestures.catalogue")->isVisible());
    EXPECT_FALSE(item("deck.gestures.pin")->isVisible());
    EXPECT_FALSE(item("deck.gestures.allApps")->isVisible());
    EXPECT_EQ(item("deck.gestures.setUpDeck")->property("title").toString(), "Set up 1 key");

    clickOn("deck.gestures.suggest");
    EXPECT_EQ(stored()["defaults"], Json(DeckKeyBindings::generic()));
    EXPECT_EQ(shown("deck.gestures.up"), "New window");
    EXPECT_EQ(shown("deck.gestures.down"), "Hide this app");
    saveScreenshot(window->grab(), "gestures-pane-all-apps");
    // Opens the list just for the screenshot; Escape then closes it without a choice, so the
    // bindings stay as the suggestion left them.
    click(window->view(), item("deck.gestures.down"));
    saveScreenshot(window->grab(), "gestures-pane-picker-open");
    QTest::keyClick(&window->view(), Qt::Key_Escape);
    settle();

    // The arrow keys step over the divider to the first behaviour.
    press(window->view(), item("deck.gestures.tap"), Qt::Key_Down);
    settle();
    // Tap had no exit, so it stood on entry 0. One press of Down passes the divider at 1 and lands
    // on the peek at 2, which is stored at once as a toggle.
    EXPECT_EQ(stored()["defaults"]["tap"], Json::parse(R"({"toggle":{}})"));
    EXPECT_EQ(shown("deck.gestures.tap"), "Peek - show, or hide if already showing");

    // A chord recorded into the up row keeps the name the phone shows and is offered as an entry of its own.
    auto recorders = std::vector<QQuickItem*>();
    // All the recorder fields share one object name, so a lookup by name cannot tell them apart.
    // They are collected from the item tree, whose order has to be that of the gestures: index 0
    // is tap and 2 is up.
    for (QQuickItem* each : itemsOfClass(window->root(), "QQuickItem"))
        if (each->objectName() == "deck.gestures.record") recorders.push_back(each);
    // Ends the test if a field is missing, since the lines below index into the list.
    ASSERT_EQ(recorders.size(), 6u);
    // Raises the recorder's signal directly instead of typing a chord. Methods are matched by
    // their argument types, so the modifiers have to go as a double even though they are bits.
    QMetaObject::invokeMethod(recorders[2], "recorded", Q_ARG(int, 45), Q_ARG(double, double(kShiftCommand)));
    settle();
    // The label is taken over from the generic exit that was in the row, so the title looks
    // unchanged; the chord field is what shows the new keys.
    EXPECT_EQ(stored()["defaults"]["up"], Json(chord(45, kShiftCommand, "New window")));
    EXPECT_EQ(shown("deck.gestures.up"), "New window");
    EXPECT_EQ(recorders[2]->property("chord").toString(), "Ctrl+Shift+N");
    // Tap holds a toggle and not a keystroke, so its recorder stays empty.
    EXPECT_EQ(recorders[0]->property("chord").toString(), "");
    saveScreenshot(window->grab(), "gestures-pane-recorded-chord");

    click(window->view(), item("deck.gestures.setUpDeck"));
    settle();
    // Notes gets the generic set and not a copy of the defaults, whose tap and up were changed
    // above.
    EXPECT_EQ(stored()["perApp"]["org.example.Notes"], Json(DeckKeyBindings::generic()));
    EXPECT_FALSE(item("deck.gestures.setUpDeck")->isVisible());

    // Clears only the defaults, after which the rows fall back to the texts for no exit.
    clickOn("deck.gestures.clear");
    EXPECT_EQ(stored()["defaults"], Json(DeckKeyBindings::empty()));
    EXPECT_EQ(shown("deck.gestures.tap"), "Open the app");
    EXPECT_EQ(shown("deck.gestures.up"), "Nothing");
}

// The open list is as wide as its longest entry: no exit is cut short.
TEST_F(DeckGesturesPaneViewTest, AnOpenPickerShowsEveryEntryWhole) {
    VELTO_REQUIRE_DISPLAY();
    t.make();
    host();
    click(window->view(), item("deck.gestures.tap"));
    settle();
    QStringList shown;
    // The search starts at the window's content item and not at the pane, because the open list is
    // laid over the window.
    for (QQuickItem* entry : itemsOfClass(window->view().contentItem(), "QQuickItemDelegate")) {
        auto* text = entry->property("contentItem").value<QQuickItem*>();
        // Passes over rows without visible text, so that only entries a user can read are
        // measured.
        if (!entry->isVisible() || !text || !text->isVisible()) continue;
        shown << text->property("text").toString();
        EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();
    }
    // Proves that the loop above met the longest entries; with no entries found, its checks would
    // pass without testing anything.
    EXPECT_TRUE(shown.contains("Peek - show, or hide if already showing"));
    EXPECT_TRUE(shown.contains("Focus - show this and hide everything else"));
    QTest::keyClick(&window->view(), Qt::Key_Escape);
}

// What Qt warns while a view is built and changed.
QStringList qtWarnings;
// Has to be a plain function writing to a global, because Qt takes the handler as a function
// pointer with no room for captured state. Debug and info messages are dropped, and the rest is
// kept instead of printed.
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings << text;
}

// At the side panel's width, the longest exits and chords are shown whole at their own size, and a name too
// long for the header is cut short without the view fighting over its width.
TEST_F(DeckGesturesPaneViewTest, ExitsAndChordsAreShownWhole) {
    VELTO_REQUIRE_DISPLAY();
    DeckGestureBindings stored;
    // Picks the exit by its preset name, as it has one of the longest titles the closed picker
    // must fit.
    for (const auto& item : DeckActionPreset::behaviours())
        if (item.name == "Focus - show this and hide everything else") stored.defaults.tap = item.action;
    // Page Down with every modifier: Super+Ctrl+Alt+Shift+Page Down.
    stored.defaults.longPress =
        chord(121, DeckKeystroke::control | kShiftCommand | DeckKeystroke::option, "");
    // Key 117 with command and option shows as "Ctrl+Alt+Delete": command reads as Ctrl and option
    // as Alt, while control, used in the chord above, reads as Super.
    stored.defaults.up = chord(117, DeckKeystroke::command | DeckKeystroke::option, "");
    t.make();
    t.hub().setDeckGestures(stored);
    qtWarnings.clear();
    // Installed before the pane is built, so that warnings raised while it loads are caught too.
    // The earlier handler is kept, to be put back at the end.
    const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
    // As wide as the deck pane's side panel.
    host({}, {}, 355 + 28);

    for (const char* gesture : {"deck.gestures.tap", "deck.gestures.longPress"}) {
        auto* text = item(gesture)->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(text);
        EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();
    }
    QStringList chords;
    // Walks every recorder field and skips those with no chord, which leaves the two rows given
    // one above.
    for (QQuickItem* field : itemsOfClass(window->root(), "QQuickItem")) {
        if (field->objectName() != "deck.gestures.record" || field->property("chord").toString().isEmpty())
            continue;
        for (QQuickItem* text : itemsOfClass(field, "QQuickText")) {
            if (!text->isVisible()) continue;
            const QFont font = text->property("font").value<QFont>();
            // A fixed size is required so that a chord cannot pass by being shrunk to fit; the
            // width check after it measures the text in that same font.
            EXPECT_EQ(font.pixelSize(), 11);
            EXPECT_LE(QFontMetricsF(font).horizontalAdvance(text->property("text").toString()), text->width())
                << text->property("text").toString().toStdString();
            chords << text->property("text").toString();
        }
    }
    // Also confirms that the loop ran, and that each field has one visible text, in the order of
    // the rows: long press, then up.
    EXPECT_EQ(chords, (QStringList{"Super+Ctrl+Alt+Shift+Page Down", "Ctrl+Alt+Delete"}));
    saveScreenshot(window->grab(), "gestures-pane-long-exits");

    // Switches from every app key to an app with an overlong name and back again, so the header is
    // laid out in both directions while warnings are being kept.
    pane->setProperty("selectionBundleID", "org.example.Long");
    pane->setProperty("selectionName", "An Application With A Name Far Too Long For The Header");
    settle();
    pane->setProperty("selectionBundleID", "");
    settle();
    qInstallMessageHandler(previous);
    // Only binding loops fail the test; other warnings are printed along with the failure to help
    // explain it.
    EXPECT_TRUE(qtWarnings.filter("Binding loop").isEmpty()) << qtWarnings.join('\n').toStdString();
}

TEST_F(DeckGesturesPaneViewTest, ACatalogueAppsSuggestionIsAppliedAndItsPinTyped) {
    VELTO_REQUIRE_DISPLAY();
    t.make();
    host(kCode, "Visual Studio Code");
    // Attached before any click, so the count at the end covers the whole test. The signal is
    // named by a string because the pane is held as a plain QQuickItem, which has no such member
    // in C++.
    QSignalSpy allApps(pane, SIGNAL(editAllAppsRequested()));

    EXPECT_EQ(shown("deck.gestures.up"), "Same as all apps");
    EXPECT_FALSE(item("deck.gestures.suggest")->isVisible());
    EXPECT_TRUE(item("deck.gestures.catalogue")->isVisible());
    EXPECT_FALSE(item("deck.gestures.setUpDeck")->isVisible());
    // The pointer is held across the click, to show that the same button changes its title and
    // becomes disabled.
    auto* apply = item("deck.gestures.applyCatalogue");
    EXPECT_EQ(apply->property("title").toString(), "Use these");
    clickOn("deck.gestures.applyCatalogue");
    EXPECT_EQ(stored()["perApp"]["code"], Json(DeckAppCatalog::app("com.microsoft.VSCode")->bindings));
    EXPECT_EQ(apply->property("title").toString(), "Applied");
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(shown("deck.gestures.up"), "New window");
    EXPECT_EQ(shown("deck.gestures.right"), "Peek - show, or hide if already showing");

    // Its exits read the pin: typed with spaces around, stored trimmed; erased, removed.
    auto* pin = item("deck.gestures.pin");
    // The field is visible only because the exits just applied read the pin; typing into a hidden
    // one would test nothing.
    ASSERT_TRUE(pin->isVisible());
    EXPECT_EQ(pin->property("placeholderText").toString(), "/Users/you/Code/app");
    click(window->view(), pin);
    // While typing, the field keeps what was typed, so words can be spaced.
    for (const char c : std::string("  x y "))
        QTest::keyClick(&window->view(), c);
    // The pin is written while the field still has the focus, with no Return or change of focus in
    // between.
    settle();
    EXPECT_EQ(stored()["pins"]["code"], "x y");
    EXPECT_EQ(pin->property("text").toString(), "  x y ");
    saveScreenshot(window->grab(), "gestures-pane-catalogue-app");
    // Six presses for the six characters typed, spaces included: the field still holds "  x y "
    // and not the trimmed "x y".
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(&window->view(), Qt::Key_Backspace);
    settle();
    // An emptied field removes the entry altogether instead of storing an empty text under the
    // app.
    EXPECT_FALSE(stored()["pins"].contains("code"));

    clickOn("deck.gestures.allApps");
    // The pane doesn't move to every app key by itself: the button emits a signal, and acting on
    // it is left to whoever hosts the pane.
    EXPECT_EQ(allApps.count(), 1);
}

// Exits stored on the Mac that cannot run here stay chosen, each with the incomplete badge, whose help says
// why; chords are shown by the Linux keys they post.
TEST_F(DeckGesturesPaneViewTest, ExitsThatCannotRunHereAreBadgedWithWhy) {
    VELTO_REQUIRE_DISPLAY();
    DeckGestureBindings fromTheMac;
    // Works on a copy of the catalogue entry, so tap and long press can be given chords that run
    // here beside the scripts that cannot.
    auto ghostty = DeckAppCatalog::app(UnicodeText("com.mitchellh.ghostty"))->bindings;
    for (const auto& item : DeckActionPreset::appCommands())
        if (item.name == "Next tab") ghostty.tap = item.action;
    // Key 48 with control is shown as "Super+Tab", since control stands for the Super key on
    // Linux.
    ghostty.longPress = chord(48, DeckKeystroke::control, "");
    fromTheMac.perApp["com.mitchellh.ghostty"] = ghostty;
    t.make();
    t.hub().setDeckGestures(fromTheMac);
    host("com.mitchellh.ghostty", "Ghostty");

    EXPECT_EQ(shown("deck.gestures.up"), "New window");
    // The three drags that hold scripts carry a badge. The loop after it checks the other
    // gestures, so a badge shown on every row would fail.
    for (const char* gesture : {"up", "down", "left"})
        EXPECT_TRUE(item(("deck.gestures.unavailable." + std::string(gesture)).c_str())->isVisible())
            << gesture;
    for (const char* gesture : {"tap", "longPress", "right"})
        EXPECT_FALSE(item(("deck.gestures.unavailable." + std::string(gesture)).c_str())->isVisible())
            << gesture;
    std::vector<QString> chords;
    for (QQuickItem* each : itemsOfClass(window->root(), "QQuickItem"))
        if (each->objectName() == "deck.gestures.record")
            chords.push_back(each->property("chord").toString());
    // Only keystrokes have a chord to show, so the four drags leave their fields empty even where
    // their exits have titles.
    EXPECT_EQ(chords, (std::vector<QString>{"Ctrl+Tab", "Super+Tab", "", "", "", ""}));

    auto* badge = item("deck.gestures.unavailable.up");
    // The help appears on hovering, so the pointer is moved to the middle of the badge and the
    // event loop is kept running for a second to let it open.
    QTest::mouseMove(&window->view(), badge->mapToScene({badge->width() / 2, badge->height() / 2}).toPoint());
    spin(1000);
    // The help shows over the window, outside the pane.
    EXPECT_NE(textItem(window->view().contentItem(),
                       "Cannot run on Linux: it is an AppleScript script, and Linux has no AppleScript."),
              nullptr);
    saveScreenshot(window->grab(), "gestures-pane-cannot-run-here");
    // The whole entry is compared, so showing, badging and hovering are proved to have left the
    // exits that cannot run as they were.
    EXPECT_EQ(stored()["perApp"]["com.mitchellh.ghostty"], Json(ghostty)) << "stored as it was";
}

} // namespace
} // namespace velto::test
